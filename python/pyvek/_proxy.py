"""Base of the proxy classes and their member descriptors.

The extension module sees to the lifetime of what it hands out: a view read from a member (or
handed out by a method as a view of its record) lives through the object it was read from and
keeps it alive, a value that a record takes over lives through that record's object, a value that
a record only refers to is kept alive by the record's object and by every object that one lives
through. A proxy whose record the library released or replaced refuses every further use with
ValueError.
"""


class RecordProxy:
    """A Python object carrying one library record through its attribute `this`."""

    def disown(self):
        """The proxy stops owning its record: collecting it no longer releases the record."""
        self.this.disown()

    def acquire(self):
        """The proxy owns its record again, after it gave it up itself (disown); one that never
        owned it (a view, a borrowed result, a record another one took over) raises ValueError."""
        self.this.acquire()

    def __repr__(self):
        return f"<{type(self).__module__}.{type(self).__name__}; {self.this!r}>"


def member(get, set_, doc=None):
    """A member of the record, read and written through its accessor entries."""
    return property(get, set_, doc=doc)

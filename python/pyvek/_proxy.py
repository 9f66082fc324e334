"""Base of the proxy classes and their member descriptors.

What the extension module leaves to its callers is done here: a member that points into another
record is only valid while that record lives, so every proxy handed out for such a member keeps a
reference to the proxy it was read from (and a value stored into a record keeps that record alive,
since the record now owns what the value points to).
"""
import weakref

_kept = {}


def keep_alive(view, owner):
    """Keeps owner alive at least as long as view."""
    if view is None or owner is None:
        return
    if isinstance(view, RecordProxy):
        owners = view.__dict__.setdefault("_owners", [])
        owners.append(owner)
        return
    # A bare RecordPointer (an int *, a float *, ...) has no attributes of its own.
    key = id(view)
    _kept.setdefault(key, []).append(owner)
    weakref.finalize(view, _kept.pop, key, None)


class RecordProxy:
    """A Python object carrying one library record through its attribute `this`."""

    def disown(self):
        """The proxy stops owning its record: collecting it no longer releases the record."""
        self.this.disown()

    def acquire(self):
        """The proxy owns its record again."""
        self.this.acquire()

    def __repr__(self):
        return f"<{type(self).__module__}.{type(self).__name__}; {self.this!r}>"


def plain_member(get, set_):
    """A member held by value: numbers, flags and text."""
    return property(get, set_)


def borrowed_member(get, set_):
    """A member that points into the record or to what the record owns."""

    def fget(self):
        view = get(self)
        keep_alive(view, self)
        return view

    def fset(self, value):
        set_(self, value)
        keep_alive(value, self)

    return property(fget, fset)


def borrowed_method(entry):
    """A method whose result is a view of the record it was called on (a proxy that does not own
    it), or a new dict of such views: each view keeps that record's proxy alive."""

    def method(self, *args):
        view = entry(self, *args)
        for v in view.values() if isinstance(view, dict) else (view,):
            keep_alive(v, self)
        return view

    method.__name__ = entry.__name__
    method.__doc__ = entry.__doc__
    return method

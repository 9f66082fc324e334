"""Base of the proxy classes and their member descriptors.

What the extension module leaves to its callers is done here: a member that points into another
record is only valid while that record lives, so every proxy handed out for such a member keeps a
reference to the proxy it was read from. A value that a record takes over keeps that record alive
(the record now owns what the value points to); a value that a record only refers to is kept alive
by the record, and by every proxy the record is a view of.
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


def hold(record, value):
    """Keeps value alive as long as record, and as long as each proxy that record is a view of."""
    if value is None:
        return
    todo, seen = [record], set()
    while todo:
        r = todo.pop()
        if id(r) in seen or not isinstance(r, RecordProxy):
            continue
        seen.add(id(r))
        r.__dict__.setdefault("_held", []).append(value)
        todo.extend(r.__dict__.get("_owners", ()))


def _ownership(value):
    """The ownership flags along the record pointer chain of value."""
    p = getattr(value, "this", value)
    flags = []
    while p is not None and hasattr(p, "own"):
        flags.append(p.own())
        p = p.next()
    return flags


def plain_member(get, set_, doc=None):
    """A member held by value: numbers, flags, text and copies."""
    return property(get, set_, doc=doc)


def borrowed_member(get, set_, doc=None):
    """A member that points into the record, to what the record owns, or to what it refers to."""

    def fget(self):
        view = get(self)
        keep_alive(view, self)
        return view

    def fset(self, value):
        before = _ownership(value)
        set_(self, value)
        if before != _ownership(value):
            # Taken over: the record owns what the value points to now.
            keep_alive(value, self)
        else:
            # Shared, or copied in: the record may refer to it, so it keeps it.
            hold(self, value)

    return property(fget, fset, doc=doc)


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

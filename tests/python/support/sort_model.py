"""The library's quick sort as a plain model, for the tests whose expected orders depend on how it
places equal values."""


def quick_sort(value, index, i0, i1):
    """The library's increasing quick sort: middle pivot swapped to the front, elements strictly
    smaller moved behind it one by one, the pivot swapped into place, both parts sorted."""
    stack = [(i0, i1)]
    while stack:
        i0, i1 = stack.pop()
        if i0 >= i1:
            continue
        m = (i0 + i1) // 2
        value[[m, i0]], index[[m, i0]] = value[[i0, m]], index[[i0, m]]
        last = i0
        for i in range(i0 + 1, i1 + 1):
            if value[i] < value[i0]:
                last += 1
                value[[i, last]], index[[i, last]] = value[[last, i]], index[[last, i]]
        value[[i0, last]], index[[i0, last]] = value[[last, i0]], index[[last, i0]]
        stack.append((last + 1, i1))
        stack.append((i0, last - 1))

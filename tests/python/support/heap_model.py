"""The library's binary heap (vekFHeap, vekDHeap) as a plain model for the tests of the forests that
run on it: minimum first, the children of slot i at 2i + 1 and 2i + 2, equal values never pass each
other, the left child wins a tie between children (with `maximum`, the maximum-first removal
policy: larger values first). `value` is the caller's list of values, which the model reads when it
compares, as the heap reads its array."""
import operator

WHITE, GRAY, BLACK = 0, 1, 2


class Heap:
    def __init__(self, value, maximum=False):
        n = len(value)
        self.value, self.node, self.pos, self.color = value, [], [-1] * n, [WHITE] * n
        self._before = operator.gt if maximum else operator.lt

    @property
    def last(self):
        return len(self.node) - 1

    def _swap(self, i, j):
        a, b = self.node[i], self.node[j]
        self.node[i], self.node[j] = b, a
        self.pos[a], self.pos[b] = j, i

    def go_up(self, i):
        while i > 0 and self._before(self.value[self.node[i]], self.value[self.node[(i - 1) // 2]]):
            self._swap(i, (i - 1) // 2)
            i = (i - 1) // 2

    def go_down(self, i):
        last = self.last
        while True:
            l, r, b = 2 * i + 1, 2 * i + 2, i
            if l <= last and self._before(self.value[self.node[l]], self.value[self.node[b]]):
                b = l
            if r <= last and self._before(self.value[self.node[r]], self.value[self.node[b]]):
                b = r
            if b == i:
                return
            self._swap(b, i)
            i = b

    def insert(self, p):
        self.node.append(p)
        self.pos[p], self.color[p] = self.last, GRAY
        self.go_up(self.last)

    def remove(self):
        """The best element, taken out (BLACK)."""
        p, moved = self.node[0], self.node.pop()
        if self.node:
            self.node[0] = moved
            self.pos[moved] = 0
            self.go_down(0)
        self.pos[p], self.color[p] = -1, BLACK
        return p

    def remove_elem(self, p):
        """p taken out (WHITE) as the most extreme value would leave: carried to the root, then removed."""
        i = self.pos[p]
        while i > 0:
            self._swap(i, (i - 1) // 2)
            i = (i - 1) // 2
        self.remove()
        self.color[p] = WHITE

    def queue(self, p):
        """Inserted, or moved up when queued already (its value improved)."""
        if self.color[p] == GRAY:
            self.go_up(self.pos[p])
        else:
            self.insert(p)

    def reset(self):
        self.node, self.pos, self.color = [], [-1] * len(self.pos), [WHITE] * len(self.color)

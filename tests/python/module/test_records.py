"""Record pointer objects, proxies, ownership, member accessors and output arguments."""
import gc

import pytest

import _pyvek
import _pyvek_twin as twin
import pyvek
from conftest import run_python


@pytest.fixture
def destroy_calls():
    """Counts the destructor calls of collected IntArray proxies: a subclass registered for the
    descriptor counts, then releases through the real destructor entry."""
    calls = []

    def counting(record):
        calls.append(int(record))
        _pyvek.delete_IntArray(record)

    class Counted(pyvek.IntArray):
        __destroy__ = counting

    _pyvek.IntArray_register(Counted)
    yield calls
    _pyvek.IntArray_register(pyvek.IntArray)


def test_collected_owner_releases_its_record_once(destroy_calls):
    a = pyvek.CreateIntArray(4)
    address = int(a.this)
    del a
    gc.collect()
    assert destroy_calls == [address]


def test_disowned_and_deleted_records_are_not_released_again(destroy_calls):
    a = pyvek.CreateIntArray(4)
    a.disown()
    b = pyvek.CreateIntArray(2)
    _pyvek.delete_IntArray(b)
    assert not b.this.own()
    del a, b
    gc.collect()
    assert destroy_calls == []


def test_borrowed_views_do_not_release(destroy_calls):
    arr = pyvek.CreateIntArray(3)
    view = _pyvek.IntArray_val_get(arr)
    assert not view.own()
    del view
    gc.collect()
    assert destroy_calls == []
    del arr
    gc.collect()
    assert len(destroy_calls) == 1


def test_record_pointer_protocol():
    p = _pyvek.new_IntArray()
    q = _pyvek.new_Set()
    assert p.own() is True
    assert p.own(False) is True and p.own() is False
    p.acquire()
    assert p.own()
    p.disown()
    assert not p.own()
    p.acquire()
    assert int(p) != 0
    proxy = pyvek.IntArray.__new__(pyvek.IntArray)
    _pyvek.IntArray_attach(proxy, p)
    assert proxy.this is p
    assert p == proxy.this and not (p != proxy.this) and p != q
    with pytest.raises(TypeError):
        p < q
    assert "vekIntArray *" in repr(p)
    assert p.next() is None
    p.append(q)
    assert p.next() is q
    assert "vekSet *" in repr(p)
    # The chain now carries a set too: the proxy works where a set is wanted.
    assert pyvek.SetToArray(proxy).n == 1
    with pytest.raises(TypeError):
        p.append(1)


def test_append_refuses_cycles():
    a, b, c = _pyvek.new_Voxel(), _pyvek.new_Voxel(), _pyvek.new_Voxel()
    a.append(b)
    b.append(c)
    for x, y in [(a, a), (a, b), (a, c), (b, c)]:
        with pytest.raises(TypeError, match="^RecordPointer.append would create a cycle$"):
            x.append(y)
    c.append(a)  # a -> b -> c -> a would loop; c's own chain is empty, so this one is checked on c
    assert c.next() is a


def test_attach_appends_to_an_existing_pointer():
    v = pyvek.Voxel()
    extra = _pyvek.new_Set()
    _pyvek.Voxel_attach(v, extra)
    assert v.this.next() is extra


def test_numeric_members_read_and_write():
    arr = pyvek.CreateIntArray(3)
    arr.n = 2
    assert arr.n == 2
    vox = pyvek.Voxel()
    vox.x, vox.t = -5, 2**31 - 1
    assert (vox.x, vox.t) == (-5, 2**31 - 1)
    with pytest.raises(OverflowError, match="^in method 'Voxel_x_set', argument 2 of type 'int'$"):
        vox.x = 2**31
    # A setter given None as its record changes nothing.
    assert _pyvek.Voxel_x_set(None, 3) is None


def test_getters_refuse_a_null_record():
    with pytest.raises(ValueError) as info:
        _pyvek.IntArray_n_get(None)
    assert str(info.value) == "invalid null reference in method 'IntArray_n_get', argument 1 of type 'vekIntArray *'"


def test_pointer_members_borrow_and_setters_take_over():
    s = pyvek.Set()
    t = pyvek.Set()
    t.elem = 5
    s.next = t
    assert not t.this.own()  # the link owns it now
    n = s.next
    assert isinstance(n, pyvek.Set) and n.elem == 5 and not n.this.own()
    assert pyvek.SetToArray(s).n == 2
    with pytest.raises(TypeError, match="argument 2 of type 'struct vek_set \\*'"):
        s.next = pyvek.IntArray()


def test_borrowed_views_keep_their_owner_alive():
    bb = pyvek.BoundingBox()
    bb.end.z = 3
    begin = bb.begin
    end = bb.end
    del bb
    gc.collect()
    end.x = 7
    assert (end.x, end.z, begin.x) == (7, 3, 0)


def test_embedded_members_copy_in():
    bb = pyvek.BoundingBox()
    v = pyvek.Voxel()
    v.x = 4
    bb.begin = v
    v.x = 5
    assert bb.begin.x == 4
    with pytest.raises(ValueError) as info:
        bb.begin = None
    assert str(info.value) == "invalid null reference in method 'BoundingBox_begin_set', argument 2 of type 'vekVoxel *'"


def test_byte_buffer_members():
    b = pyvek.CreateBMap(64)
    assert b.val == ""
    pyvek.FillBMap(b, 1)
    # Read at most the buffer's 8 bytes, though no terminator follows them.
    assert b.val == "\udcff" * 8
    b.val = "ab"
    # The buffer keeps its 8 bytes, so the bit operations stay inside it.
    pyvek.BMapSet1(b, 63)
    assert pyvek.BMapValue(b, 63) and b.val == "ab"
    assert [pyvek.BMapValue(b, i) for i in range(8)] == [True, False, False, False, False, True, True, False]
    c = pyvek.CharArray()
    c.n = 8
    c.val = "héllo"
    assert c.val == "héllo"
    # Text longer than the buffer is stored whole but read up to the record's n bytes.
    c.val = "x" * 20
    assert c.val == "x" * 8
    c.val = None
    assert c.val is None


@pytest.mark.parametrize("call, error", [
    ("pyvek.BMapValue(b, 64)", "Error in vekBMapValue: \nInvalid bit 64 of a map of 64 bits"),
    ("pyvek.BMapSet1(b, -1)", "Error in vekBMapSet1: \nInvalid bit -1 of a map of 64 bits"),
    ("pyvek.BMapSet0(b, 1 << 20)", "Error in vekBMapSet0: \nInvalid bit 1048576 of a map of 64 bits"),
    ("pyvek.BMapToggle(b, 64)", "Error in vekBMapToggle: \nInvalid bit 64 of a map of 64 bits"),
])
def test_a_bit_outside_the_map_stops_with_the_librarys_error(call, error):
    # The library's bit operations trust their caller (they are a few instructions in its loops);
    # from Python a bit past the map would read or write past its buffer.
    proc = run_python(f"import pyvek\nb = pyvek.CreateBMap(64)\n{call}\nprint('went on')\n")
    assert proc.returncode == 255 and error in proc.stderr and proc.stdout == "", proc.stderr[-2000:]


def test_output_argument_returns_the_result_list():
    s = pyvek.Set()
    s.elem = 3
    t = pyvek.Set()
    t.elem = 4
    s.next = t
    result = pyvek.RemoveSet(s)
    assert not s.this.own()
    assert result[0] == 3 and isinstance(result[1], pyvek.Set) and result[1].elem == 4 and result[1].this.own()
    assert pyvek.RemoveSet(result[1]) == [4]
    assert pyvek.RemoveSet(None) == [-1]
    assert pyvek.RemoveSet(pyvek.IntArray()) == [-1]


def test_conversion_failure_after_an_output_leaves_it_owned():
    s = pyvek.Set()
    with pytest.raises(TypeError, match="^in method 'TwinPushSet', argument 2 of type 'int'$"):
        twin.TwinPushSet(s, 1.5)
    assert s.this.own()
    result = twin.TwinPushSet(s, 9)
    assert not s.this.own()
    assert result[0] == 2 and [result[1].elem, result[1].next.elem] == [9, 0]


def test_owned_record_without_destructor_prints_a_notice():
    proc = run_python("""
        import gc, _pyvek, pyvek
        class NoDestructor:
            pass
        _pyvek.Voxel_register(NoDestructor)
        p = _pyvek.new_Voxel()
        del p
        gc.collect()
        print("end")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "RecordPointer: no destructor found for 'vekVoxel *'; the record is not released\nend\n"


def test_failing_destructor_is_reported_as_unraisable():
    proc = run_python("""
        import gc, _pyvek, pyvek
        def broken(record):
            raise RuntimeError("broken destructor")
        class Broken(pyvek.IntArray):
            __destroy__ = broken
        _pyvek.IntArray_register(Broken)
        a = pyvek.CreateIntArray(2)
        del a
        gc.collect()
        print("still running")
    """)
    assert proc.returncode == 0
    assert "broken destructor" in proc.stderr and proc.stdout == "still running\n"


def test_records_alive_at_exit_leave_quietly():
    # A proxy still referenced when the interpreter ends outlives the module's class table: the
    # process is ending, so nothing is reported for it.
    proc = run_python("""
        import pyvek
        kept = [pyvek.CreateImage(4, 4, 1), pyvek.CreateIntArray(3)]
        cycle = {"img": pyvek.CreateImage(2, 2, 1)}
        cycle["self"] = cycle
        print("end")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "end\n"

"""Synthetic heads for the brain MRI tests and benchmark rows: an ellipsoidal skull around a brain
with a dark fissure between the hemispheres, two ventricles and a smooth grey/white pattern,
mirror-symmetric about a plane through (cx, ysize/2, zsize/2) tilted by `tilt` degrees about z."""
import itertools

import numpy as np


def synthetic_head(shape, cx=None, tilt=0.0):
    """A (z, y, x) int32 head; cx defaults to the column xsize // 2, the centre of the library's
    brain mirror, about which an untilted head is exactly its own mirror image (brain_mirror)."""
    zs, ys, xs = shape
    cx = xs // 2 if cx is None else cx
    t = np.deg2rad(tilt)
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs].astype(np.float32)
    dx, dy = x - cx, y - ys / 2
    u, v, w = np.cos(t) * dx + np.sin(t) * dy, -np.sin(t) * dx + np.cos(t) * dy, z - zs / 2
    a, b, c = 0.36 * xs, 0.42 * ys, 0.42 * zs
    r = (u / a) ** 2 + (v / b) ** 2 + (w / c) ** 2
    head = np.where(r < 1, 180 + np.round(40 * np.cos(w / c * 3) * np.cos(v / b * 2)), 0)
    head[(r < 1) & (np.abs(u) < 0.9) & (v < 0.45 * b)] = 40
    vent = ((np.abs(u) - 0.32 * a) / (0.12 * a)) ** 2 + (v / (0.3 * b)) ** 2 + (w / (0.25 * c)) ** 2 < 1
    head[(r < 0.72) & vent] = 60
    head[(r >= 0.72) & (r < 1)] = 420
    return head.astype(np.int32)


def brain_mirror(v):
    """v (z, y, x) mirrored as the brain operators pair columns: x with 2c - x, c = xsize // 2 (for an
    odd width v[..., ::-1]); column 0 of an even width has no partner and keeps its own value."""
    xs = v.shape[-1]
    cols = 2 * (xs // 2) - np.arange(xs)
    cols[cols >= xs] = np.flatnonzero(cols >= xs)
    return v[..., cols]


def module_image(a):
    """The (z, y, x) array as a module image of int32 voxels."""
    import pyvek  # here, so that the benchmark rows can use the heads without the module

    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)


def symmetric_phantom(width, offset=0, tilt_z=0.0, tilt_y=0.0, texture=0, tilt_x=0.0, shape_zy=(56, 72)):
    """A (z, y, x) int32 head of the given width, mirror-symmetric about a plane through the column
    width // 2 + offset, the centre row and the centre slice ((size - 1) / 2): the head is turned
    by tilt_x degrees about x (a nod, which leaves the plane in place), then tilt_z about z and
    tilt_y about y (which tilt the plane); the plane's unit normal (x, y, z). A brain of semi-axes
    22, 27, 19 with a texture (0 or 1) even across the plane, two ventricles 7 from it, and a skull.
    Evaluated at every voxel in the head's own frame, so that a tilted head is as symmetric as the
    sampling grid allows (no interpolation)."""
    zs, ys = shape_zy
    a, b = np.deg2rad(tilt_z), np.deg2rad(tilt_y)
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    ry = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
    cn, sn = np.cos(np.deg2rad(tilt_x)), np.sin(np.deg2rad(tilt_x))
    rx = np.array([[1, 0, 0], [0, cn, -sn], [0, sn, cn]])
    rot = ry @ rz @ rx  # head frame to volume frame
    z, y, x = np.mgrid[0:zs, 0:ys, 0:width].astype(np.float64)
    p = np.stack([x - (width // 2 + offset), y - (ys - 1) / 2, z - (zs - 1) / 2])
    u, v, w = np.einsum("ji,jzyx->izyx", rot, p)  # rot^T p
    e = (u / 22) ** 2 + (v / 27) ** 2 + (w / 19) ** 2
    if texture == 0:
        pattern = 40 * np.cos(0.3 * u) * np.cos(0.25 * v) * np.cos(0.2 * w)
    else:
        pattern = 60 * np.cos(0.5 * u) * np.cos(0.15 * v + 0.4) * np.cos(0.3 * w)
    head = np.where(e < 1, 700 + pattern, 0)
    for s in (-1, 1):
        head = np.where(((u - s * 7) / 3) ** 2 + (v / 11) ** 2 + (w / 11) ** 2 < 1, 250, head)
    head = np.where((e >= 1) & ((u / 25) ** 2 + (v / 30) ** 2 + (w / 22) ** 2 < 1), 1000, head)
    return head.round().astype(np.int32), rot[:, 0]


def outline_phantom(width, height=0.95, flat_base=True, offset=0, tilt_y=0.0, tilt_z=0.0, texture=0):
    """A (z, y, x) int32 head whose skull is an ellipsoid of half-width 0.42 width, half-length 1.22
    and half-height `height` times that, cut flat at the back and (with flat_base) at the base, in a
    volume of width x 1.1 width x 1.1 width (rounded); mirror-symmetric about the plane through the
    column width // 2 + offset, the centre row and the centre slice, turned by tilt_z degrees about z
    and then tilt_y about y. Inside the skull, a brain with a texture even across the plane, two
    ventricles and mirrored pairs of bumps on the skull, all drawn from `texture` as a seed. Returns
    the head, the plane's unit normal (x, y, z) and a point of the plane."""
    rng = np.random.default_rng(texture)
    xs = width
    ys = zs = int(round(1.1 * width))
    a = 0.42 * width
    b, c = 1.22 * a, height * a
    t = 0.07 * a  # the skull's thickness
    az, ay = np.deg2rad(tilt_z), np.deg2rad(tilt_y)
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    rot = ry @ rz  # head frame to volume frame
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs].astype(np.float32)
    p = np.stack([x - (width // 2 + offset), y - (ys - 1) / 2, z - (zs - 1) / 2])
    u, v, w = np.einsum("ji,jzyx->izyx", rot.astype(np.float32), p)
    inside = (v < 0.85 * b) & ((w > -0.75 * c) if flat_base else True)
    skull = inside & ((u / a) ** 2 + (v / b) ** 2 + (w / c) ** 2 < 1)
    brain = (v < 0.85 * b - t) & ((w > -0.75 * c + t) if flat_base else True) & \
        ((u / (a - t)) ** 2 + (v / (b - t)) ** 2 + (w / (c - t)) ** 2 < 1)
    f = rng.uniform(0.15, 0.45, 3) * 60.0 / width
    ph = rng.uniform(0, np.pi, 2)
    pattern = 50 * np.cos(f[0] * u) * np.cos(f[1] * v + ph[0]) * np.cos(f[2] * w + ph[1])
    head = np.where(skull, 1000.0, 0.0)
    head = np.where(brain, 650 + pattern, head)
    # Mirrored pairs of bumps on the skull (the outline of a real head is no ellipsoid either) and of
    # ventricles, drawn once per seed.
    bumps = []
    for _ in range(5):
        th, ph_ = rng.uniform(0.25, 1.2), rng.uniform(-1.3, 1.3)  # from the plane, along the head
        bumps.append((a * np.sin(th) * np.cos(ph_), b * np.sin(ph_), c * np.cos(th) * np.cos(ph_),
                      rng.uniform(0.12, 0.2) * a))
    for s in (-1, 1):
        for bu, bv, bw, r in bumps:
            bump = inside & ((u - s * bu) ** 2 + (v - bv) ** 2 + (w - bw) ** 2 < r * r)
            head = np.where(bump & (head == 0), 1000, head)
        vent = ((u - s * 0.2 * a) / (0.07 * a)) ** 2 + ((v - 0.1 * b) / (0.35 * b)) ** 2 + (w / (0.2 * c)) ** 2 < 1
        head = np.where(vent, 250, head)
    return head.round().astype(np.int32), rot[:, 0], (width // 2 + offset, (ys - 1) / 2, (zs - 1) / 2)


def mirror_correlation(head, normal, point):
    """The correlation of the head's values with those of its mirror image across the plane through
    `point` (x, y, z) with unit `normal` (x, y, z), sampled trilinearly, over the voxels where either is
    nonzero."""
    from scipy import ndimage  # here, so that the heads need SciPy only for this

    zs, ys, xs = head.shape
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs].astype(np.float32)
    n = np.asarray(normal, np.float32)
    d = (x - point[0]) * n[0] + (y - point[1]) * n[1] + (z - point[2]) * n[2]
    mirror = ndimage.map_coordinates(head.astype(np.float32), [z - 2 * d * n[2], y - 2 * d * n[1], x - 2 * d * n[0]],
                                     order=1, cval=0.0)
    keep = (head != 0) | (mirror != 0)
    return float(np.corrcoef(head[keep], mirror[keep])[0, 1])


def _turn(tilt_z, tilt_y):
    """The rotation (head frame to volume frame) by tilt_z degrees about z, then tilt_y about y."""
    az, ay = np.deg2rad(tilt_z), np.deg2rad(tilt_y)
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    return ry @ rz


def _brain_tissues(rng, a, b, c, rot):
    """The values of a brain of semi-axes a, b, c (mm) with its scalp, as a function of points p
    (x, y, z, mm, from the brain's centre, an array of shape (3, ...)) turned by rot (head frame to
    volume frame): white matter inside grey, folds and deep nuclei (mirrored pairs of dark and bright
    blobs), a dark fissure between the hemispheres, two ventricles, CSF and a skull (its scalp bright,
    as in T1); the folds and texture drawn from rng. Also returns the head-frame coordinates."""
    f = rng.uniform(0.5, 1.2, 3) * 2 * np.pi / a
    ph = rng.uniform(0, np.pi, 2)
    blobs = []  # folds in the grey matter and deep nuclei, mirrored pairs of blobs
    for k in range(60):
        th, ph_ = rng.uniform(0.1, 1.5), rng.uniform(-1.5, 1.5)
        rr = rng.uniform(0.2, 0.5) if k < 6 else rng.uniform(0.65, 0.95)
        blobs.append((rr * a * np.sin(th) * np.cos(ph_), rr * b * np.sin(ph_), rr * c * np.cos(th) * np.cos(ph_),
                      rng.uniform(0.06, 0.11) * a, 700 if k < 6 else 300))

    def values(p):
        u, v, w = np.einsum("ji,j...->i...", rot, p)
        r = (u / a) ** 2 + (v / b) ** 2 + (w / c) ** 2
        au = np.abs(u)
        grey = 600 + 60 * np.cos(f[0] * u) * np.cos(f[1] * v + ph[0]) * np.cos(f[2] * w + ph[1])
        head = np.where(r < 1, grey, 0.0)
        head = np.where(r < 0.3 + 0.1 * np.cos(f[1] * v) * np.cos(f[2] * w), 820, head)
        for cu, cv, cw, s, value in blobs:
            head = np.where((r < 1) & ((au - cu) ** 2 + (v - cv) ** 2 + (w - cw) ** 2 < s * s), value, head)
        head = np.where((r < 0.55) & (((au - 0.16 * a) / (0.07 * a)) ** 2 + ((v + 0.05 * b) / (0.4 * b)) ** 2 +
                                      ((w - 0.05 * c) / (0.22 * c)) ** 2 < 1), 180, head)
        head = np.where((r < 1) & (au < max(1.0, 0.02 * a)) & (w > -0.3 * c), 200, head)
        shell = (u / (1.12 * a)) ** 2 + (v / (1.1 * b)) ** 2 + (w / (1.12 * c)) ** 2
        head = np.where((r >= 1) & (shell < 1), 150, head)
        skull = (u / (1.2 * a)) ** 2 + (v / (1.17 * b)) ** 2 + (w / (1.2 * c)) ** 2
        return np.where((shell >= 1) & (skull < 1), 950, head), (u, v, w)

    return values


def _voxel_means(values, shape, spacing, centre):
    """values(p) averaged over each voxel of a (z, y, x) volume of the given voxel sizes, p the points
    (x, y, z, mm) from centre, sampled about every millimetre along each axis, as a scanner's thick
    slices average what they cross; and the points of the voxels' centres."""
    zs, ys, xs = shape
    d = np.asarray(spacing, np.float64)
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs].astype(np.float64)
    p = np.stack([x * d[0], y * d[1], z * d[2]]) - np.asarray(centre, np.float64)[:, None, None, None]
    steps = [np.arange(k) / k - (k - 1) / (2 * k) for k in np.ceil(d - 1e-6).astype(int)]
    out = np.zeros(shape)
    for o in itertools.product(*steps):
        out += values(p + (np.asarray(o) * d)[:, None, None, None])
    return out / np.prod([len(s) for s in steps]), p


def brain_phantom(shape, spacing=(1.0, 1.0, 1.0), tilt_z=0.0, tilt_y=0.0, offset=0.0, seed=0, fill=False,
                  bias=0.0, bias_dir=(1.0, 0.0, 0.0)):
    """A (z, y, x) int32 brain in millimetres: voxel (x, y, z) lies at (x dx, y dy, z dz) for
    spacing (dx, dy, dz). Its hemispheres are mirror images across a plane through the volume's
    centre moved `offset` mm along x, turned by tilt_z degrees about z and then tilt_y about y: white
    matter inside grey, folds and deep nuclei (mirrored pairs of dark and bright blobs), a dark fissure between the
    hemispheres, two ventricles, CSF and a skull; the folds, texture and sizes drawn from `seed`. The
    brain's semi-axes are about 0.34 of the volume's extents in millimetres, or, with `fill`, 0.75 of
    them, so that the volume holds the middle of the brain and no background (but for the corners of
    a tilted head): the box then cuts the head where the mirror of one side falls outside on the
    other. With `bias`, the values are multiplied by the smooth ramp
    1 + bias t / T, t the position along the unit direction `bias_dir` (x, y, z, in millimetres) from
    the plane's centre and T the largest |t| of the head's voxels: 1 - bias to 1 + bias across the
    head. Returns the head, the plane's unit normal and a point of it (x, y, z, in millimetres)."""
    rng = np.random.default_rng(seed)
    zs, ys, xs = shape
    d = np.asarray(spacing, np.float64)
    centre = np.array([(xs - 1) / 2 * d[0] + offset, (ys - 1) / 2 * d[1], (zs - 1) / 2 * d[2]])
    rot = _turn(tilt_z, tilt_y)
    a, b, c = (0.75 if fill else 0.34) * np.array([xs, ys, zs]) * d * rng.uniform(0.95, 1.05, 3)
    tissues = _brain_tissues(rng, a, b, c, rot)
    head, p = _voxel_means(lambda q: tissues(q)[0], shape, spacing, centre)
    if bias:
        t = np.einsum("i,izyx->zyx", np.asarray(bias_dir, np.float64), p)
        head = head * (1 + bias * t / np.abs(t[head > 0]).max())
    return head.round().astype(np.int32), rot[:, 0], centre


def coil_field(points, gain, radius):
    """The receive field (1 + gain) - 2 gain min(r^2 / radius^2, 1) at points (x, y, z, mm, an array
    of shape (3, ...)), r their distance from the field's centre at the origin: 1 + gain there,
    falling smoothly to 1 - gain at radius and beyond."""
    r2 = (np.asarray(points) ** 2).sum(0)
    return (1 + gain) - 2 * gain * np.minimum(r2 / radius ** 2, 1.0)


def neck_phantom(spacing=(1.0, 1.0, 3.0), scale=1.0, tilt_z=0.0, tilt_y=0.0, offset=0.0, seed=0, gain=0.0,
                 field_offset=(0.0, 0.0, 0.0), radius=90.0, noise=25.0):
    """A (z, y, x) int32 T1 head with its neck and the top of its shoulders, in millimetres as
    brain_phantom (voxel sizes `spacing`): the brain, its CSF and skull of brain_phantom (semi-axes
    about 62, 80 and 58 mm times `scale`), a neck of muscle around the spinal cord under fat and skin,
    and shoulders cut by the field of view at the sides, all mirror-symmetric about a plane through
    the brain's centre (the volume's centre column moved `offset` mm along x, in the upper part of the
    volume), turned with the head by tilt_z degrees about z and then tilt_y about y. The values are
    multiplied by coil_field(gain, radius) centred `field_offset` (x, y, z, mm) from the brain's
    centre, then given Rician noise of deviation `noise` (the magnitude of the value plus complex
    Gaussian noise), drawn from `seed` as the folds are. Returns the head, the plane's unit normal
    and the brain's centre (x, y, z, mm)."""
    rng = np.random.default_rng(seed)
    d = np.asarray(spacing, np.float64)
    a, b, c = np.array([62.0, 80.0, 58.0]) * scale * rng.uniform(0.95, 1.05, 3)
    extent = np.array([2 * 1.3 * a, 2 * 1.25 * b, 1.2 * c + 12 * scale + 130 * scale])
    xs, ys, zs = (int(np.ceil(e / s)) for e, s in zip(extent, d))
    centre = np.array([(xs - 1) / 2 * d[0] + offset, (ys - 1) / 2 * d[1], (zs - 1) * d[2] - (1.2 * c + 12 * scale)])
    rot = _turn(tilt_z, tilt_y)
    brain = _brain_tissues(rng, a, b, c, rot)
    neck_w, neck_l = 0.55 * a, 0.5 * b  # the neck's semi-axes across and along the head
    cord = 0.1 * a
    top = -1.25 * c - 15 * scale  # the shoulders' top, below the brain's centre

    def values(p):
        head, (u, v, w) = brain(p)
        skin = 5 * scale
        # The neck, from under the skull down: fat under the skin, muscle, the cord in its canal.
        vn = v - 0.15 * b
        neck = (u / neck_w) ** 2 + (vn / neck_l) ** 2
        inner = (u / (neck_w - skin)) ** 2 + (vn / (neck_l - skin)) ** 2
        below = (w < -0.55 * c) & (head == 0)
        tissue = np.where(inner < 1, 430 + 30 * np.cos(u / (0.2 * a)) * np.cos(w / (0.3 * c)), 880)
        canal = u ** 2 + (vn - 0.45 * neck_l) ** 2
        tissue = np.where(canal < (1.6 * cord) ** 2, 160, tissue)
        tissue = np.where(canal < cord ** 2, 560, tissue)
        head = np.where(below & (neck < 1), tissue, head)
        # The shoulders: a wide body whose top rounds off from the neck to the sides.
        body = (u / (3.2 * a)) ** 2 + (vn / (1.1 * b)) ** 2 + ((w - top + 120 * scale) / (120 * scale)) ** 2
        body_in = (u / (3.2 * a - skin)) ** 2 + (vn / (1.1 * b - skin)) ** 2 + \
            ((w - top + 120 * scale) / (120 * scale - skin)) ** 2
        shoulder = np.where(body_in < 1, 450 + 40 * np.cos(u / (0.35 * a)) * np.cos(vn / (0.3 * b)), 880)
        return np.where((head == 0) & (body < 1), shoulder, head)

    head, p = _voxel_means(values, (zs, ys, xs), spacing, centre)
    if gain:
        head = head * coil_field(p - np.asarray(field_offset, np.float64)[:, None, None, None], gain, radius)
    if noise:
        head = np.hypot(head + rng.normal(0.0, noise, head.shape), rng.normal(0.0, noise, head.shape))
    return head.round().astype(np.int32), rot[:, 0], centre

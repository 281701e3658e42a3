# cython: language_level=3
# Landmark wrist frame, handmark transformations and the landmark smoother.
# Float64 landmark arrays take the C++ kernel; anything else (other dtypes, subclasses,
# rebound module globals) runs the NumPy formulation, so both give the same results.
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_STRIDES, PyBUF_FORMAT, PyBUF_WRITABLE, PyBUF_C_CONTIGUOUS
from libc.string cimport memcpy

cdef extern from "handmark_kernel.hpp" namespace "kova::retargeting":
    cdef enum class LandmarkStatus(int):
        ok
        non_finite
        all_zero
        degenerate
        out_of_range
    cdef cppclass StridedRows:
        const char* base
        Py_ssize_t row_stride
        Py_ssize_t col_stride
    LandmarkStatus check_landmarks(const StridedRows& rows, Py_ssize_t n) nogil
    LandmarkStatus wrist_frame(const double* p0, const double* p5, const double* p9, double* frame) nogil
    void transform_landmarks(const StridedRows& rows, Py_ssize_t n, const double* frame, const double* op, double* out) nogil

import numpy as np

cdef object _numpy = np
cdef object _ndarray = np.ndarray
cdef object _float64 = np.dtype("float64")
cdef object _int64 = np.dtype("int64")


class HandmarkSmoother:
    def __init__(self, buffer_size=5):
        self.buffer_size = buffer_size
        self.handmark_pose_buffer = None

    def smooth(self, handmark_pose):
        if self.handmark_pose_buffer is None:
            self.handmark_pose_buffer = [handmark_pose.copy() for _ in range(self.buffer_size)]
            return handmark_pose
        self.handmark_pose_buffer.append(handmark_pose.copy())
        if len(self.handmark_pose_buffer) > self.buffer_size:
            self.handmark_pose_buffer.pop(0)
        n = len(self.handmark_pose_buffer)
        if n == 1:
            weights = np.array([1.0])
        else:
            weights = np.exp(np.linspace(-2.0, 0.0, n))
            weights = weights / np.sum(weights)
        result = np.zeros_like(handmark_pose)
        for pose, weight in zip(self.handmark_pose_buffer, weights):
            result += weight * pose
        return result


OPERATOR2MANO_RIGHT = np.array([[0, 0, -1], [-1, 0, 0], [0, 1, 0]])
OPERATOR2MANO_LEFT = np.array([[0, 0, -1], [1, 0, 0], [0, -1, 0]])


cdef int _raise_status(LandmarkStatus status) except -1:
    if status == LandmarkStatus.non_finite:
        raise ValueError("keypoint_3d_array contains NaN or Inf")
    if status == LandmarkStatus.all_zero:
        raise ValueError("keypoint_3d_array is all zeros")
    if status == LandmarkStatus.degenerate:
        raise ValueError("keypoint_3d_array is degenerate: the wrist coincides with the middle-finger knuckle")
    if status == LandmarkStatus.out_of_range:
        raise ValueError("keypoint_3d_array values are out of range: coordinates must lie within 1e-50 to 1e50 "
                         "in magnitude")
    return 0


cdef bint _is_format(const char* fmt, char code) noexcept:
    if fmt == NULL:
        return code == b'B'
    if fmt[0] == b'<' or fmt[0] == b'=' or fmt[0] == b'@':
        fmt += 1
    return fmt[0] == code and fmt[1] == 0


cdef bint _landmark_view(object a, Py_buffer* view) except -1:
    """Buffer of a plain float64 ndarray of shape (n, 3), n >= 10; False when not applicable."""
    if type(a) is not _ndarray or (<object>a).dtype is not _float64:
        return False
    PyObject_GetBuffer(a, view, PyBUF_STRIDES | PyBUF_FORMAT)
    if view.ndim != 2 or view.shape[1] != 3 or view.shape[0] < 10 or not _is_format(view.format, b'd'):
        PyBuffer_Release(view)
        return False
    return True


cdef bint _operator_values(object op, double* out) except -1:
    """The 3x3 operator as doubles; False when it is not an int64 or float64 ndarray."""
    cdef Py_buffer view
    cdef int r, c
    cdef bint is_int
    if type(op) is not _ndarray:
        return False
    dt = (<object>op).dtype
    if dt is _int64:
        is_int = True
    elif dt is _float64:
        is_int = False
    else:
        return False
    PyObject_GetBuffer(op, &view, PyBUF_STRIDES | PyBUF_FORMAT)
    try:
        if view.ndim != 2 or view.shape[0] != 3 or view.shape[1] != 3:
            return False
        for r in range(3):
            for c in range(3):
                if is_int:
                    out[r * 3 + c] = <double>(<const long long*>(<const char*>view.buf + r * view.strides[0] + c * view.strides[1]))[0]
                else:
                    out[r * 3 + c] = (<const double*>(<const char*>view.buf + r * view.strides[0] + c * view.strides[1]))[0]
    finally:
        PyBuffer_Release(&view)
    return True


cdef object _new_array(Py_ssize_t rows, const double* data):
    cdef Py_buffer view
    out = _numpy.empty((rows, 3))
    PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
    memcpy(view.buf, data, <size_t>(rows * 3) * sizeof(double))
    PyBuffer_Release(&view)
    return out


cdef int _check_landmarks(object keypoints) except -1:
    """The NumPy path's refusal of unusable landmarks, on the landmarks as float64."""
    cdef Py_buffer view
    cdef StridedRows rows
    arr = _numpy.ascontiguousarray(keypoints, dtype=_float64)
    if arr.ndim != 2 or arr.shape[1] != 3 or arr.shape[0] < 10:
        return 0
    PyObject_GetBuffer(arr, &view, PyBUF_STRIDES | PyBUF_FORMAT)
    rows.base = <const char*>view.buf
    rows.row_stride = view.strides[0]
    rows.col_stride = view.strides[1]
    status = check_landmarks(rows, view.shape[0])
    PyBuffer_Release(&view)
    return _raise_status(status)


cdef int _check_palm(object points) except -1:
    """The NumPy path's refusal of unusable palm points (wrist, index and middle knuckles)."""
    cdef double p[9]
    cdef double cframe[9]
    cdef Py_buffer view
    cdef int i
    arr = _numpy.ascontiguousarray(points, dtype=_float64)
    if arr.shape != (3, 3):
        return 0
    PyObject_GetBuffer(arr, &view, PyBUF_C_CONTIGUOUS)
    for i in range(9):
        p[i] = (<const double*>view.buf)[i]
    PyBuffer_Release(&view)
    return _raise_status(wrist_frame(&p[0], &p[3], &p[6], cframe))


def estimate_frame_from_hand_points(keypoint_3d_array: np.ndarray) -> np.ndarray:
    cdef Py_buffer view
    cdef StridedRows rows
    cdef double p0[3]
    cdef double p5[3]
    cdef double p9[3]
    cdef double cframe[9]
    cdef int c
    assert keypoint_3d_array.shape == (21, 3)
    if np is _numpy and _landmark_view(keypoint_3d_array, &view):
        rows.base = <const char*>view.buf
        rows.row_stride = view.strides[0]
        rows.col_stride = view.strides[1]
        for c in range(3):
            p0[c] = (<const double*>(rows.base + 0 * rows.row_stride + c * rows.col_stride))[0]
            p5[c] = (<const double*>(rows.base + 5 * rows.row_stride + c * rows.col_stride))[0]
            p9[c] = (<const double*>(rows.base + 9 * rows.row_stride + c * rows.col_stride))[0]
        PyBuffer_Release(&view)
        _raise_status(wrist_frame(p0, p5, p9, cframe))
        return _new_array(3, cframe)
    points = keypoint_3d_array[[0, 5, 9], :]
    _check_palm(points)
    x_vector = points[0] - points[2]
    points = points - np.mean(points, axis=0, keepdims=True)
    u, s, v = np.linalg.svd(points)
    normal = v[2, :]
    x = x_vector - np.sum(x_vector * normal) * normal
    x = x / np.linalg.norm(x)
    z = np.cross(x, normal)
    if np.sum(z * (points[1] - points[2])) < 0:
        normal = normal * -1
        z = z * -1
    frame = np.stack([x, normal, z], axis=1)
    return frame


cdef object _estimate_frame = estimate_frame_from_hand_points


def apply_handmark_transformations(keypoint_3d_array: np.ndarray, hand_type: str = "right") -> np.ndarray:
    cdef Py_buffer view
    cdef StridedRows rows
    cdef double op[9]
    cdef double p0[3]
    cdef double p5[3]
    cdef double p9[3]
    cdef double cframe[9]
    cdef int c
    cdef Py_ssize_t n
    hand_type = hand_type.lower()
    if (np is _numpy and estimate_frame_from_hand_points is _estimate_frame
            and _operator_values(OPERATOR2MANO_RIGHT if hand_type == "right" else OPERATOR2MANO_LEFT, op)
            and _landmark_view(keypoint_3d_array, &view)):
        n = view.shape[0]
        rows.base = <const char*>view.buf
        rows.row_stride = view.strides[0]
        rows.col_stride = view.strides[1]
        try:
            _raise_status(check_landmarks(rows, n))
            assert n == 21
            for c in range(3):
                p0[c] = 0.0
                p5[c] = (<const double*>(rows.base + 5 * rows.row_stride + c * rows.col_stride))[0] - (<const double*>(rows.base + c * rows.col_stride))[0]
                p9[c] = (<const double*>(rows.base + 9 * rows.row_stride + c * rows.col_stride))[0] - (<const double*>(rows.base + c * rows.col_stride))[0]
            _raise_status(wrist_frame(p0, p5, p9, cframe))
            out = _numpy.empty((n, 3))
            _fill(out, rows, n, cframe, op)
        finally:
            PyBuffer_Release(&view)
        return out
    translated = keypoint_3d_array - keypoint_3d_array[0:1, :]
    _check_landmarks(keypoint_3d_array)
    frame = estimate_frame_from_hand_points(translated)
    operator = OPERATOR2MANO_RIGHT if hand_type == "right" else OPERATOR2MANO_LEFT
    return translated @ frame @ operator


cdef int _fill(object out, const StridedRows& rows, Py_ssize_t n, const double* frame, const double* op) except -1:
    cdef Py_buffer view
    PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
    transform_landmarks(rows, n, frame, op, <double*>view.buf)
    PyBuffer_Release(&view)
    return 0


__all__ = [
    "HandmarkSmoother",
    "OPERATOR2MANO_RIGHT",
    "OPERATOR2MANO_LEFT",
    "estimate_frame_from_hand_points",
    "apply_handmark_transformations",
]

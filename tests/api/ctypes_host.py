"""The same host as c_host.c, in Python through ctypes on libtervin.so.

    ctypes_host.py LIBRARY BROKEN_DIR GOOD_DIR TAG...

Same output and exit status as c_host.
"""
import ctypes
import sys

TERVIN_OK, TERVIN_ERRORS, TERVIN_FATAL, TERVIN_NOT_FOUND = 0, 1, 5, 6
TERVIN_ERROR = 2


class Diagnostic(ctypes.Structure):
    _fields_ = [
        ("file", ctypes.c_char_p),
        ("line", ctypes.c_int32),
        ("column", ctypes.c_int32),
        ("end_column", ctypes.c_int32),
        ("severity", ctypes.c_int32),
        ("code", ctypes.c_char_p),
        ("message", ctypes.c_int32),
        ("text", ctypes.c_char_p),
        ("hint", ctypes.c_char_p),
        ("statement", ctypes.c_char_p),
        ("task", ctypes.c_int32),
    ]


def load(path):
    lib = ctypes.CDLL(path)
    plant = ctypes.c_void_p
    lib.tervin_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(plant)]
    lib.tervin_close.argtypes = [plant]
    lib.tervin_close.restype = None
    lib.tervin_compile.argtypes = [plant]
    lib.tervin_diagnostic_count.argtypes = [plant]
    lib.tervin_diagnostic_get.argtypes = [plant, ctypes.c_int, ctypes.POINTER(Diagnostic)]
    lib.tervin_diagnostic_text.argtypes = [plant, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    lib.tervin_calculate.argtypes = [plant, ctypes.c_int]
    lib.tervin_get_tag.argtypes = [plant, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double),
                                   ctypes.POINTER(ctypes.c_int16)]
    lib.tervin_last_error.argtypes = [plant]
    lib.tervin_last_error.restype = ctypes.c_char_p
    lib.tervin_status_text.restype = ctypes.c_char_p
    lib.tervin_version.restype = ctypes.c_char_p
    return lib


def fail(lib, what, plant, status):
    error = lib.tervin_last_error(plant).decode() if plant else ""
    print(f"ctypes_host: {what}: {lib.tervin_status_text(status).decode()} ({error})", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) < 4:
        print("usage: ctypes_host.py LIBRARY BROKEN_DIR GOOD_DIR TAG...", file=sys.stderr)
        return 2
    lib = load(argv[1])
    print("#", lib.tervin_version().decode())
    broken, good = ctypes.c_void_p(), ctypes.c_void_p()
    for directory, handle in ((argv[2], broken), (argv[3], good)):
        status = lib.tervin_open(directory.encode(), ctypes.byref(handle))
        if status != TERVIN_OK:
            return fail(lib, "open", None, status)

    status = lib.tervin_compile(broken)
    if status not in (TERVIN_ERRORS, TERVIN_FATAL):
        return fail(lib, "broken plant compiled", broken, status)
    errors = 0
    text = ctypes.create_string_buffer(512)
    for i in range(lib.tervin_diagnostic_count(broken)):
        if lib.tervin_diagnostic_text(broken, i, text, len(text)) == TERVIN_OK:
            print(text.value.decode(), file=sys.stderr)
        d = Diagnostic()
        if lib.tervin_diagnostic_get(broken, i, ctypes.byref(d)) == TERVIN_OK and d.severity == TERVIN_ERROR:
            errors += 1
    if errors == 0:
        return fail(lib, "no error diagnostics", broken, status)

    status = lib.tervin_compile(good)
    if status != TERVIN_OK:
        return fail(lib, "compile", good, status)
    for task in range(1, 8):
        status = lib.tervin_calculate(good, task)
        if status != TERVIN_OK:
            return fail(lib, "calculate", good, status)
    for tag in argv[4:]:
        value, quality = ctypes.c_double(), ctypes.c_int16()
        status = lib.tervin_get_tag(good, tag.encode(), ctypes.byref(value), ctypes.byref(quality))
        if status != TERVIN_OK:
            return fail(lib, tag, good, status)
        print(f"{tag} {value.value!r} {quality.value}")
    if lib.tervin_get_tag(good, b"NOSUCHTAG", None, None) != TERVIN_NOT_FOUND:
        return fail(lib, "unknown tag", good, status)
    lib.tervin_close(broken)
    lib.tervin_close(good)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The C exports of libtervin.so, loaded into a host process with ctypes.

Run as: python3 test_exports.py /path/to/libtervin.so

The library keeps process-wide state and dCOMPILE may end the process, so
every scenario runs in a child process of its own (the same script with a
scenario name). Exit status 0 when every scenario passed.
"""
import ctypes
import os
import subprocess
import sys
import tempfile

C = ctypes
I32, I16, DBL = C.c_int32, C.c_int16, C.c_double


def load(path):
    lib = C.CDLL(path)
    sig = {
        "GetCmd": (I32, [C.POINTER(C.c_char_p), C.POINTER(I32), C.POINTER(I32), C.POINTER(I32)]),
        "dCALCLOSE": (None, []),
        "dCALCULATE": (None, [C.POINTER(I32)]),
        "dCGET": (None, [C.POINTER(I32), C.POINTER(C.c_char_p)]),
        "dCGETT": (None, [C.POINTER(C.c_char_p), C.POINTER(C.c_char_p)]),
        "dCOMPILE": (None, [C.POINTER(I32)]),
        "dDUMP": (I32, [C.c_char_p]),
        "dLOAD": (I32, [C.c_char_p]),
        "dLUPCLS": (I32, [C.POINTER(I32)]),
        "dNGET": (I32, [C.POINTER(I32)]),
        "dQGET": (I16, [C.POINTER(I32)]),
        "dQGETT": (I16, [C.POINTER(C.c_char_p)]),
        "dQSET": (I32, [C.POINTER(I32), C.POINTER(I16)]),
        "dQSETT": (I32, [C.POINTER(C.c_char_p), C.POINTER(I16)]),
        "dTGET": (None, [C.POINTER(I32), C.POINTER(C.c_char_p)]),
        "dVGET": (DBL, [C.POINTER(I32)]),
        "dVGETT": (DBL, [C.POINTER(C.c_char_p)]),
        "dVSET": (I32, [C.POINTER(I32), C.POINTER(DBL)]),
        "dVSETT": (I32, [C.POINTER(C.c_char_p), C.POINTER(DBL)]),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


class Host:
    """Calls the exports the way a plant host does: everything by address."""

    def __init__(self, lib):
        self.lib = lib

    @staticmethod
    def ref_str(text):
        return C.byref(C.c_char_p(text))

    @staticmethod
    def buffer(size, fill=b"x"):
        buf = C.create_string_buffer(fill * (size + 4), size + 4)
        return buf, C.c_char_p(C.addressof(buf))

    def vget(self, p): return self.lib.dVGET(C.byref(I32(p)))
    def vset(self, p, v): return self.lib.dVSET(C.byref(I32(p)), C.byref(DBL(v)))
    def qget(self, p): return self.lib.dQGET(C.byref(I32(p)))
    def qset(self, p, q): return self.lib.dQSET(C.byref(I32(p)), C.byref(I16(q)))
    def nget(self, t): return self.lib.dNGET(C.byref(I32(t)))
    def vgett(self, tag): return self.lib.dVGETT(self.ref_str(tag))
    def vsett(self, tag, v): return self.lib.dVSETT(self.ref_str(tag), C.byref(DBL(v)))
    def qgett(self, tag): return self.lib.dQGETT(self.ref_str(tag))
    def qsett(self, tag, q): return self.lib.dQSETT(self.ref_str(tag), C.byref(I16(q)))
    def compile(self, unit): self.lib.dCOMPILE(C.byref(I32(unit)))
    def calculate(self, task): self.lib.dCALCULATE(C.byref(I32(task)))
    def lupcls(self): return self.lib.dLUPCLS(C.byref(I32(0)))

    def cget(self, p):
        buf, ptr = self.buffer(54)
        self.lib.dCGET(C.byref(I32(p)), C.byref(ptr))
        return buf.raw[:58]

    def cgett(self, tag):
        buf, ptr = self.buffer(54)
        self.lib.dCGETT(self.ref_str(tag), C.byref(ptr))
        return buf.raw[:58]

    def tget(self, p):
        buf, ptr = self.buffer(12)
        self.lib.dTGET(C.byref(I32(p)), C.byref(ptr))
        return buf.raw[:16]

    def getcmd(self, text):
        number, count, position = I32(-7), I32(-7), I32(-7)
        code = self.lib.GetCmd(self.ref_str(text), C.byref(number), C.byref(count),
                               C.byref(position))
        return code, number.value, count.value, position.value


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


# A one-task plant: POUT = PIN * K + 1 with PIN = 2.5 and K = 4.
PLANT = {
    "EXFORM.DAT": "t.lst\n",
    "t.lst": "150,v.dat\n151,c.dat\n152,n.dat\n153,t.lis\n154,t1.frm\n",
    "c.dat": "18:Undefined name\nEND\nEND\n",
    "n.dat": "1,PIN,Input pressure\nPOUT,Result of task 1\n3,TWIN,First\nTWIN,Second\n",
    "v.dat": "1,2.5\n",
    "t1.frm": "*CONS\nK=4\n*FORM\nPOUT = PIN * K + 1\n",
}


def write_plant(directory, files):
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)


def scenario_fresh(host, tmp):
    """Before any compile: sentinels, zero store, copies of empty records."""
    for p in (0, 5001, -7):
        check(host.vget(p) == -100000.0, "dVGET(%d) sentinel" % p)
        check(host.vset(p, 1.0) == -1, "dVSET(%d) sentinel" % p)
        check(host.qget(p) == -1, "dQGET(%d) sentinel" % p)
        check(host.qset(p, 1) == -1, "dQSET(%d) sentinel" % p)
    check(host.vget(1) == 0.0 and host.vget(5000) == 0.0, "values 0.0 before any compile")
    check(host.nget(1) == 0 and host.nget(8) == -1 and host.nget(0) == -1, "dNGET")
    host.calculate(1)  # no tasks yet: nothing happens
    host.calculate(99)
    check(host.cget(1) == b"\0" * 54 + b"xxxx", "dCGET copies the empty text, no terminator")
    check(host.cget(0) == b" " * 54 + b"xxxx", "dCGET(0) writes 54 blanks")
    check(host.tget(1) == b"\0" * 12 + b"xxxx", "dTGET of an empty record")
    check(host.tget(6000) == b"\0" * 12 + b"xxxx", "dTGET(6000) writes 12 NULs")
    check(abs(host.vgett(b"NOPE") - (-9999.9)) < 1e-12, "dVGETT unknown tag")
    check(host.vsett(b"NOPE", 3.0) == -1 and host.qgett(b"NOPE") == -1, "unknown tag sentinels")
    check(host.qsett(b"NOPE", 3) == -1, "dQSETT unknown tag")
    check(host.cgett(b"NOPE") == b"x" * 58, "dCGETT leaves the buffer alone")
    check(host.vgett(b"") == 0.0, "the empty tag finds point 1 of an empty store")
    check(host.lupcls() == 0, "dLUPCLS without a listing")
    host.lib.dCALCLOSE()
    check(host.getcmd(b"TAGREQ;125;A;B") == (1, 125, 2, 11), "GetCmd TAGREQ")
    check(host.getcmd(b"PIDSET 7;") == (4, 7, 1, 9), "GetCmd PIDSET")
    check(host.getcmd(b"tagreq;1;") == (-1, -7, 0, -7), "GetCmd case-sensitive")
    check(host.getcmd(b"TAGREQ") == (1, -7, 0, -7), "GetCmd keyword alone")

    check(host.vset(7, 12.25) == 0 and host.vset(2048, -1.5) == 0 and host.vset(2049, 9.0) == 0,
          "dVSET in range")
    snap = os.path.join(tmp, "snap.bin").encode()
    check(host.lib.dDUMP(snap) == 0, "dDUMP")
    check(os.path.getsize(snap) == 16384, "snapshot size")
    host.vset(7, 0.0)
    host.vset(2049, 1.0)
    check(host.lib.dLOAD(snap) == 0, "dLOAD")
    check(host.vget(7) == 12.25 and host.vget(2048) == -1.5, "snapshot restores points")
    check(host.vget(2049) == 1.0, "snapshot leaves point 2049 alone")
    check(host.lib.dLOAD(os.path.join(tmp, "missing").encode()) == -1, "dLOAD missing file")


def scenario_plant(host, tmp):
    """Compile and calculate a plant; access by tag after names exist."""
    write_plant(tmp, PLANT)
    os.chdir(tmp)
    host.compile(21)
    check(host.nget(1) > 0, "task 1 compiled")
    check(host.vgett(b"PIN") == 2.5, "initial value by tag")
    host.calculate(1)
    check(host.vgett(b"POUT") == 11.0, "POUT = PIN * K + 1 = 11, got %r" % host.vgett(b"POUT"))
    check(host.tget(2) == b"POUT" + b"\0" * 8 + b"xxxx", "dTGET of a named point")
    check(host.cget(1)[:54] == b"Input pressure".ljust(54), "dCGET text after the start-up")
    check(host.cgett(b"POUT")[:54] == b"Result of task 1".ljust(54), "dCGETT")
    check(host.tget(4)[:12] == b"TWIN" + b"\0" * 8, "second TWIN named")
    check(host.vsett(b"TWIN", 5.0) == 0 and host.vget(3) == 5.0 and host.vget(4) == 0.0,
          "the first of two equal tags wins")
    check(host.qsett(b"PIN", 3) == 0 and host.qgett(b"PIN") == 3, "quality by tag")
    host.calculate(1)
    check(host.qgett(b"POUT") != 0, "a bad input quality reaches the result")
    check(host.vgett(b"POU") == -9999.9, "no prefix match")
    check(host.vgett(b"VALUE005") == 0.0, "default tag of an unnamed point")
    check(host.lupcls() == 1 and host.lupcls() == 0, "dLUPCLS closes once")
    with open(os.path.join(tmp, "t.lis")) as f:
        check("COMPILE-END" in f.read(), "listing kept and complete")


def scenario_steam(host, tmp):
    """H = HPT(P, T) through the exports gives the enthalpy of the state in kcal/kg."""
    files = dict(PLANT)
    files["n.dat"] = "1,P,Pressure kgf/cm2 g\nT,Temperature deg C\nH,Enthalpy kcal/kg\n"
    files["v.dat"] = "1,0,0\n"
    files["t1.frm"] = "*FORM\nH = HPT(P, T)\n"
    write_plant(tmp, files)
    os.chdir(tmp)
    host.compile(21)
    # Compressed water at 3 MPa and 300 K, a published reference state of the
    # industrial formulation: h = 115.331273 kJ/kg. The formula takes a gauge
    # pressure in kgf/cm2 (1.03323 atmospheric) and degrees Celsius.
    check(host.vsett(b"P", 3 * 10.19716212977928 - 1.03323) == 0, "set P")
    check(host.vsett(b"T", 300 - 273.15) == 0, "set T")
    host.calculate(1)
    want = 115.331273 * 0.2388458966274959
    got = host.vgett(b"H")
    check(abs(got - want) <= 2e-6 * want, "HPT(3 MPa, 300 K) = %r kcal/kg, want %r" % (got, want))
    check(host.qgett(b"H") == 0, "good inputs give a good result")


def scenario_stop(host, tmp):
    """A fatal message with a listing open ends the process: status 0, files flushed."""
    files = dict(PLANT)
    files["t1.frm"] = "*FORM\nPOUT = NOSUCH * 2\n"
    write_plant(tmp, files)
    os.chdir(tmp)
    host.compile(21)
    print("RETURNED")  # must never be reached
    sys.exit(3)


def scenario_image(host, tmp):
    """A compile that writes the compiled image ends the process with status 0."""
    files = dict(PLANT)
    files["t.lst"] = PLANT["t.lst"] + "169,t.flg\n170,t.img\n"
    write_plant(tmp, files)
    os.chdir(tmp)
    host.compile(21)
    print("RETURNED")
    sys.exit(3)


def scenario_image_unwritable(host, tmp):
    """A compile that cannot write its image ends the process too, with status 1."""
    files = dict(PLANT)
    files["t.lst"] = PLANT["t.lst"] + "169,t.flg\n170,t.img\n"
    write_plant(tmp, files)
    os.mkdir(os.path.join(tmp, "t.img"))
    os.chdir(tmp)
    host.compile(21)
    print("RETURNED")
    sys.exit(3)


SCENARIOS = {"fresh": scenario_fresh, "plant": scenario_plant, "stop": scenario_stop,
             "image": scenario_image, "image_unwritable": scenario_image_unwritable,
             "steam": scenario_steam}


def child(lib_path, name, tmp):
    SCENARIOS[name](Host(load(lib_path)), tmp)
    sys.exit(1 if failures else 0)


def child_environment(lib_path):
    """A library built with the sanitizers needs their run-time libraries (and
    the C++ library, for exceptions) loaded first into the Python process."""
    env = dict(os.environ)
    with open(lib_path, "rb") as f:
        if b"libasan" not in f.read():
            return env
    ldd = subprocess.run(["ldd", lib_path], capture_output=True, text=True).stdout
    found = {}
    for line in ldd.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].split():
            for key in ("libasan", "libubsan", "libstdc++"):
                if parts[0].strip().startswith(key):
                    found[key] = parts[1].split()[0]
    env["LD_PRELOAD"] = " ".join(found[k] for k in ("libasan", "libubsan", "libstdc++") if k in found)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_child(lib_path, name):
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([sys.executable, __file__, lib_path, name, tmp],
                           capture_output=True, text=True, timeout=120,
                           env=child_environment(lib_path))
        sys.stderr.write(r.stderr)
        listing = ""
        if os.path.exists(os.path.join(tmp, "t.lis")):
            with open(os.path.join(tmp, "t.lis")) as f:
                listing = f.read()
        exists = {n: os.path.exists(os.path.join(tmp, n)) for n in ("t.img", "t.flg")}
        exists["left"] = sorted(n for n in os.listdir(tmp) if n.endswith(".tmp"))
        return r, listing, tmp, exists


def main():
    lib_path = os.path.abspath(sys.argv[1])
    if len(sys.argv) == 4:
        child(lib_path, sys.argv[2], sys.argv[3])
    ok = True
    for name in ("fresh", "plant", "steam"):
        r, _, _, _ = run_child(lib_path, name)
        if r.returncode != 0:
            print("scenario %s failed (status %d)" % (name, r.returncode), file=sys.stderr)
            ok = False

    r, listing, _, _ = run_child(lib_path, "stop")
    if r.returncode != 0 or "RETURNED" in r.stdout:
        print("stop: expected an orderly exit with status 0, got %d" % r.returncode, file=sys.stderr)
        ok = False
    if "NOSUCH" not in listing or "Undefined name" not in listing:
        print("stop: the listing was not flushed before the exit:\n" + listing, file=sys.stderr)
        ok = False

    r, listing, _, exists = run_child(lib_path, "image")
    if r.returncode != 0 or "RETURNED" in r.stdout or not exists["t.img"] or not exists["t.flg"]:
        print("image: expected exit 0 with the image and flag written, got %d %r" %
              (r.returncode, exists), file=sys.stderr)
        ok = False

    # The image cannot be written: the process still ends inside dCOMPILE,
    # but with status 1 and the file named on stderr; no flag is raised.
    r, _, _, exists = run_child(lib_path, "image_unwritable")
    if (r.returncode != 1 or "RETURNED" in r.stdout or exists["t.flg"] or exists["left"] or
            "t.img: not a regular file" not in r.stderr):
        print("image_unwritable: expected exit 1 naming t.img and no flag, got %d %r %r" %
              (r.returncode, exists, r.stderr), file=sys.stderr)
        ok = False

    print("test_exports: " + ("passed" if ok else "FAILED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

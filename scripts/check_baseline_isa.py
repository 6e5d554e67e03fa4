"""Lists the instructions of shared objects that the baseline x86-64
processor (SSE2, no more) cannot execute.

    python check_baseline_isa.py [--dispatched PREFIX]... FILE...

Disassembles each FILE with objdump and counts every instruction that needs
an extension of x86-64-v2 or later (SSE3, SSSE3, SSE4.1/4.2, POPCNT,
CMPXCHG16B, LAHF/SAHF), AVX of any kind (VEX or EVEX encodings, ymm/zmm or
mask registers), or BMI, LZCNT, MOVBE, ADX; exits with status 1 if there is
one outside the dispatched functions: those whose demangled names start
with a PREFIX given by --dispatched, which the module calls only on
processors that have the instructions. Each dispatched function found is
listed with its count; a PREFIX that matches no function is an error too
(the scan would otherwise pass a module whose dispatch was renamed). In a
stripped file objdump names only the exported functions, so code of a
local function counts towards the exported one before it: a dispatched
translation unit should compile to its exported function alone.

TZCNT is allowed: it is encoded as REP BSF, which an older processor
executes as BSF, and compilers emit it for the baseline only where the two
agree.
"""

import argparse
import re
import subprocess
import sys

BEYOND_BASELINE = set("""
    addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup
    fisttp fisttps fisttpl fisttpll monitor mwait
    pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw
    pmulhrsw pshufb psignb psignw psignd
    blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw
    packusdw pblendvb pblendw pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd
    pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud pminuw pmovsxbw pmovsxbd
    pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq
    pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss
    pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq crc32 popcnt cmpxchg16b lahf sahf
    lzcnt andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx
    movbe adcx adox
""".split())
VECTOR_REGISTERS = re.compile(r"%(?:ymm|zmm)\d+|%k[0-7]\b")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
# A function's first line in objdump's listing: "0000000000012340 <name>:",
# with "@@Base" after the name when only the dynamic symbols are left.
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*?)(?:@@Base)?>:$")


def base_mnemonic(mnemonic):
    """The mnemonic without an AT&T operand-size suffix (popcntq -> popcnt)."""
    if mnemonic not in BEYOND_BASELINE and mnemonic[-1:] in "bwlq" and mnemonic[:-1] in BEYOND_BASELINE:
        return mnemonic[:-1]
    return mnemonic


def needs_more_than_baseline(mnemonic, operands):
    if mnemonic.startswith("v") and mnemonic not in ("verr", "verw"):
        return True
    return base_mnemonic(mnemonic) in BEYOND_BASELINE or bool(VECTOR_REGISTERS.search(operands))


def instructions_beyond_baseline(path):
    """{function: [its instruction lines beyond the baseline]} of every
    function of the file."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path], check=True,
                             capture_output=True, text=True).stdout
    found = {}
    function = "?"
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
            found[function] = []
            continue
        match = INSTRUCTION.match(line)
        if match and needs_more_than_baseline(match.group(1), match.group(2)):
            found.setdefault(function, []).append(line.strip())
    return found


def is_dispatched(function, prefixes):
    return any(function.startswith(prefix) for prefix in prefixes)


def check_file(path, prefixes):
    """Prints the file's findings; returns whether it passes and its
    functions."""
    found = instructions_beyond_baseline(path)
    offending = [line for function, lines in found.items() if not is_dispatched(function, prefixes)
                 for line in lines]
    mnemonics = sorted({line.split()[1] for line in offending})
    print(f"{path}: {len(offending)} instructions beyond baseline x86-64 outside the dispatched functions"
          + (f" ({', '.join(mnemonics[:20])}{', ...' if len(mnemonics) > 20 else ''})" if offending else ""))
    for function, lines in found.items():
        if is_dispatched(function, prefixes):
            print(f"    dispatched: {function}: {len(lines)} instructions beyond baseline")
    return not offending, set(found)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dispatched", action="append", default=[], metavar="PREFIX")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    ok, functions = True, set()
    for path in args.files:
        passed, found = check_file(path, args.dispatched)
        ok, functions = ok and passed, functions | found
    for prefix in args.dispatched:
        if not any(is_dispatched(function, [prefix]) for function in functions):
            print(f"no function starts with the dispatched prefix {prefix!r}")
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

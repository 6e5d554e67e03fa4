"""Lists the instructions of shared objects that the baseline x86-64
processor (SSE2, no more) cannot execute.

    python check_baseline_isa.py FILE...

Disassembles each FILE with objdump and prints every instruction that needs
an extension of x86-64-v2 or later (SSE3, SSSE3, SSE4.1/4.2, POPCNT,
CMPXCHG16B, LAHF/SAHF), AVX of any kind (VEX or EVEX encodings, ymm/zmm or
mask registers), or BMI, LZCNT, MOVBE, ADX; exits with status 1 if there is
one. TZCNT is allowed: it is encoded as REP BSF, which an older processor
executes as BSF, and compilers emit it for the baseline only where the two
agree.
"""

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


def base_mnemonic(mnemonic):
    """The mnemonic without an AT&T operand-size suffix (popcntq -> popcnt)."""
    if mnemonic not in BEYOND_BASELINE and mnemonic[-1:] in "bwlq" and mnemonic[:-1] in BEYOND_BASELINE:
        return mnemonic[:-1]
    return mnemonic


def needs_more_than_baseline(mnemonic, operands):
    if mnemonic.startswith("v") and mnemonic not in ("verr", "verw"):
        return True
    return base_mnemonic(mnemonic) in BEYOND_BASELINE or bool(VECTOR_REGISTERS.search(operands))


def offending_instructions(path):
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], check=True,
                             capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if match and needs_more_than_baseline(match.group(1), match.group(2)):
            found.append(line.strip())
    return found


def main(paths):
    status = 0
    for path in paths:
        found = offending_instructions(path)
        mnemonics = sorted({line.split()[1] for line in found})
        print(f"{path}: {len(found)} instructions beyond baseline x86-64"
              + (f" ({', '.join(mnemonics[:20])}{', ...' if len(mnemonics) > 20 else ''})" if found else ""))
        status |= bool(found)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Holds the image checker's verdicts against an independent PE parser.

Every image given (the shipped one and the broken fixtures), and variants of
the shipped image patched here one field at a time, are read by pefile; for
each rule pefile can judge, its verdict comes from pefile's own parse and
warnings, and must match the checker's. A disagreement names the file and
the rule. Each patched variant must also break exactly the rule it was made
for, in the checker and in the emulator's loader.

usage: PeCrossCheck.py --checker ZuldImageCheck --emulator zuld-smm-emulator
                       IMAGE.efi [FIXTURE.efi...]   (each with its .map beside it)
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

try:
    import pefile
except ImportError:
    sys.exit("PeCrossCheck.py: python3-pefile is not installed (scripts/setup installs it)")

DIR64 = 10
ABSOLUTE = 0
CERTIFICATE = 4
SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000


def span(s):
    return s.Misc_VirtualSize or s.SizeOfRawData


def section_at(pe, rva):
    for s in pe.sections:
        if s.VirtualAddress <= rva < s.VirtualAddress + span(s):
            return s
    return None


def name(s):
    return s.Name.rstrip(b"\0").decode("latin-1")


def warnings(pe):
    # The byte-frequency heuristic is about packers, not structure.
    return [w for w in pe.get_warnings() if "of the file's contents" not in w]


def relocations(pe):
    return [(e.type, e.rva) for b in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in b.entries]


# Each judge returns a list of reasons the rule is broken (empty: it holds),
# or None where pefile has no view (it reads no link map and decodes no code).
def judge_pe32plus(pe, data):
    return [] if pe.OPTIONAL_HEADER.Magic == 0x20B else ["magic %#x" % pe.OPTIONAL_HEADER.Magic]


def judge_machine(pe, data):
    return [] if pe.FILE_HEADER.Machine == 0x8664 else ["machine %#x" % pe.FILE_HEADER.Machine]


def judge_subsystem(pe, data):
    return [] if pe.OPTIONAL_HEADER.Subsystem == 11 else ["subsystem %d" % pe.OPTIONAL_HEADER.Subsystem]


def judge_section_alignment(pe, data):
    a = pe.OPTIONAL_HEADER.SectionAlignment
    return [] if a == 0x1000 else ["SectionAlignment %#x" % a]


def judge_file_alignment(pe, data):
    f, a = pe.OPTIONAL_HEADER.FileAlignment, pe.OPTIONAL_HEADER.SectionAlignment
    bad = []
    if f & (f - 1) or not 512 <= f <= 65536:
        bad.append("FileAlignment %#x" % f)
    elif f > a:
        bad.append("FileAlignment %#x above SectionAlignment %#x" % (f, a))
    return bad + [w for w in warnings(pe) if "FileAlignment" in w]


def judge_header_size(pe, data):
    o = pe.OPTIONAL_HEADER
    table_end = pe.sections[-1].get_file_offset() + 40 if pe.sections else 0
    bad = []
    if o.FileAlignment and o.SizeOfHeaders % o.FileAlignment:
        bad.append("SizeOfHeaders %#x off FileAlignment" % o.SizeOfHeaders)
    if o.SizeOfHeaders < table_end or o.SizeOfHeaders > len(data):
        bad.append("SizeOfHeaders %#x" % o.SizeOfHeaders)
    return bad


def judge_image_size(pe, data):
    o = pe.OPTIONAL_HEADER
    bad = []
    if not o.SectionAlignment or not o.SizeOfImage or o.SizeOfImage % o.SectionAlignment:
        bad.append("SizeOfImage %#x" % o.SizeOfImage)
    bad += ["%s past SizeOfImage" % name(s) for s in pe.sections if s.VirtualAddress + span(s) > o.SizeOfImage]
    return bad


def judge_section_page(pe, data):
    return ["%s at %#x" % (name(s), s.VirtualAddress) for s in pe.sections if s.VirtualAddress % 0x1000]


def judge_section_order(pe, data):
    bad = ["%s in the headers" % name(s) for s in pe.sections if s.VirtualAddress < pe.OPTIONAL_HEADER.SizeOfHeaders]
    # pefile lists sections sorted by address; the table's order is that of
    # their headers in the file.
    table = sorted(pe.sections, key=lambda s: s.get_file_offset())
    for a, b in zip(table, table[1:]):
        if b.VirtualAddress < a.VirtualAddress + span(a):
            bad.append("%s after %s" % (name(b), name(a)))
    return bad


def judge_section_raw_data(pe, data):
    f = pe.OPTIONAL_HEADER.FileAlignment
    bad = []
    for s in pe.sections:
        if not s.SizeOfRawData:
            continue
        if s.PointerToRawData + s.SizeOfRawData > len(data):
            bad.append("%s past the file" % name(s))
        elif f and s.PointerToRawData % f:
            bad.append("%s off FileAlignment" % name(s))
        elif s.PointerToRawData < pe.OPTIONAL_HEADER.SizeOfHeaders:
            bad.append("%s in the headers" % name(s))
    bad += [w for w in warnings(pe) if "SizeOfRawData" in w or "PointerToRawData" in w]
    return bad


def judge_directories(pe, data):
    bad = []
    for i, d in enumerate(pe.OPTIONAL_HEADER.DATA_DIRECTORY[:16]):
        if not (d.VirtualAddress or d.Size):
            continue
        if i == CERTIFICATE:
            if d.VirtualAddress + d.Size > len(data):
                bad.append(d.name)
            continue
        s = section_at(pe, d.VirtualAddress)
        if s is None or d.VirtualAddress + d.Size > s.VirtualAddress + span(s):
            bad.append(d.name)
    return bad + [w for w in warnings(pe) if "Can't read data at RVA" in w]


def judge_wx_section(pe, data):
    both = SCN_EXECUTE | SCN_WRITE
    return [name(s) for s in pe.sections if s.Characteristics & both == both] + [
        w for w in warnings(pe) if "IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE" in w]


def judge_base_relocations(pe, data):
    bad = []
    if pe.FILE_HEADER.Characteristics & 0x0001:
        bad.append("relocations stripped")
    if not pe.OPTIONAL_HEADER.DllCharacteristics & 0x0040:
        bad.append("no dynamic base")
    if not hasattr(pe, "DIRECTORY_ENTRY_BASERELOC"):
        bad.append("no relocations parsed")
    bad += ["type %d at %#x" % (t, rva) for t, rva in relocations(pe) if t not in (ABSOLUTE, DIR64)]
    bad += [w for w in warnings(pe) if "reloc" in w.lower() and not overlap_warning(w)]
    return bad


def overlap_warning(w):
    # pefile's word for an entry repeated within a block; it reads no further.
    return "Overlapping offsets in relocation data" in w


def raw_placed(pe, data):
    """The sections whose raw data judge_section_raw_data finds in place."""
    f, headers = pe.OPTIONAL_HEADER.FileAlignment, pe.OPTIONAL_HEADER.SizeOfHeaders
    return [s for s in pe.sections if s.SizeOfRawData and s.PointerToRawData + s.SizeOfRawData <= len(data)
            and not (f and s.PointerToRawData % f) and s.PointerToRawData >= headers]


def raw_clashes(pe, data):
    shared, overlap = [], []
    placed = sorted(raw_placed(pe, data), key=lambda s: s.PointerToRawData)
    for a, b in zip(placed, placed[1:]):
        if a.PointerToRawData == b.PointerToRawData:
            shared.append("%s and %s" % (name(a), name(b)))
    for i, b in enumerate(placed):
        for a in placed[:i]:
            if a.PointerToRawData != b.PointerToRawData and b.PointerToRawData < a.PointerToRawData + a.SizeOfRawData:
                overlap.append("%s into %s" % (name(a), name(b)))
    return shared, overlap


def judge_section_raw_shared(pe, data):
    return raw_clashes(pe, data)[0]


def judge_section_raw_overlap(pe, data):
    return raw_clashes(pe, data)[1]


def judge_debug_entries(pe, data):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[6]
    s = section_at(pe, d.VirtualAddress)
    if not (d.VirtualAddress or d.Size) or s is None or d.VirtualAddress + d.Size > s.VirtualAddress + span(s):
        return []  # no directory, or one for judge_directories
    bad = ["debug directory size %d" % d.Size] if d.Size % 28 else []
    raw = pe.get_data(d.VirtualAddress, d.Size - d.Size % 28)
    for at in range(0, len(raw) - 27, 28):
        kind, size, rva, offset = struct.unpack_from("<IIII", raw, at + 12)
        if not size:
            continue
        t = section_at(pe, rva) if rva else None
        if rva and (t is None or rva + size > t.VirtualAddress + span(t)):
            bad.append("entry %d (type %d) data at RVA %#x" % (at // 28, kind, rva))
        if offset and offset + size > len(data):
            bad.append("entry %d (type %d) data at file offset %#x" % (at // 28, kind, offset))
    return bad


def width_of(t):
    return {ABSOLUTE: 0, 3: 4, DIR64: 8}.get(t, 2)


def fixup_clashes(pe):
    fixups = sorted((rva, width_of(t)) for t, rva in relocations(pe) if width_of(t))
    duplicates = ["%#x twice" % a for (a, _), (b, _) in zip(fixups, fixups[1:]) if a == b]
    overlaps = ["%#x inside %#x" % (b, a) for i, (b, _) in enumerate(fixups) for a, w in fixups[:i] if a < b < a + w]
    return duplicates, overlaps


def judge_relocation_duplicates(pe, data):
    return fixup_clashes(pe)[0] + [w for w in warnings(pe) if overlap_warning(w)]


def judge_relocation_overlap(pe, data):
    return fixup_clashes(pe)[1]


def judge_relocation_targets(pe, data):
    width = {ABSOLUTE: 0, 3: 4, DIR64: 8}
    bad = []
    for t, rva in relocations(pe):
        s, w = section_at(pe, rva), width.get(t, 2)
        if w and (s is None or rva + w > s.VirtualAddress + span(s)):
            bad.append("type %d at %#x" % (t, rva))
    return bad


def judge_imports(pe, data):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    bad = [e for e in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT", "DIRECTORY_ENTRY_BOUND_IMPORT") if hasattr(pe, e)]
    bad += [d[i].name for i in (1, 11, 12, 13) if d[i].VirtualAddress or d[i].Size]
    return bad + [name(s) for s in pe.sections if name(s).startswith((".idata", ".didat"))]


def judge_tls(pe, data):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[9]
    return (["TLS directory"] if d.VirtualAddress or d.Size else []) + [name(s) for s in pe.sections if name(s).startswith(".tls")]


def judge_load_config(pe, data):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[10]
    bad = ["load-config directory"] if d.VirtualAddress or d.Size else []
    return bad + (["guard CF"] if pe.OPTIONAL_HEADER.DllCharacteristics & 0x4000 else [])


def judge_crt(pe, data):
    return [name(s) for s in pe.sections if name(s).startswith(".CRT")]


def judge_entry(pe, data):
    # Where _ModuleEntryPoint is needs the link map: pefile can only refuse.
    s = section_at(pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    return ["entry outside code"] if s is None or not s.Characteristics & SCN_EXECUTE else None


JUDGES = {
    "pe32plus": judge_pe32plus,
    "machine": judge_machine,
    "subsystem": judge_subsystem,
    "section-alignment": judge_section_alignment,
    "file-alignment": judge_file_alignment,
    "header-size": judge_header_size,
    "image-size": judge_image_size,
    "section-page": judge_section_page,
    "section-order": judge_section_order,
    "section-raw-data": judge_section_raw_data,
    "section-raw-shared": judge_section_raw_shared,
    "section-raw-overlap": judge_section_raw_overlap,
    "directories": judge_directories,
    "debug-entries": judge_debug_entries,
    "wx-section": judge_wx_section,
    "base-relocations": judge_base_relocations,
    "relocation-targets": judge_relocation_targets,
    "relocation-duplicates": judge_relocation_duplicates,
    "relocation-overlap": judge_relocation_overlap,
    "imports": judge_imports,
    "tls": judge_tls,
    "load-config": judge_load_config,
    "crt": judge_crt,
    "entry": judge_entry,
    # pefile decodes no instructions: extended-state has no second opinion.
}


def checker_verdict(checker, image, mapfile):
    run = subprocess.run([checker, "--map", mapfile, image], capture_output=True, text=True, errors="replace")
    if run.returncode not in (0, 2):
        raise SystemExit("%s: the checker could not run: %s" % (image, run.stderr.strip()))
    return set(re.findall(r"^FAIL ([\w-]+):", run.stdout, re.M)), run.stdout


def cross_check(checker, image, mapfile, label):
    """The disagreements between the checker and pefile on one file."""
    with open(image, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data)
    broken, _ = checker_verdict(checker, image, mapfile)
    problems = []
    for rule, judge in JUDGES.items():
        reasons = judge(pe, data)
        if reasons is None:
            continue
        if bool(reasons) != (rule in broken):
            problems.append("%s: rule %s: the checker says it %s, pefile says it %s%s" % (
                label, rule, "breaks" if rule in broken else "holds", "breaks" if reasons else "holds",
                " (" + "; ".join(reasons) + ")" if reasons else ""))
    unexplained = [w for w in warnings(pe) if not any(w in (j(pe, data) or []) for j in JUDGES.values())]
    if unexplained and not broken:
        problems.append("%s: pefile warns (%s) but the checker breaks no rule" % (label, "; ".join(unexplained)))
    return problems


# The shipped image, patched in one place each: (name, the rule it breaks,
# a fragment of what the checker must find, patch(pe, bytearray)).
def patch_u32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


def machine_i386(pe, data):
    struct.pack_into("<H", data, pe.FILE_HEADER.get_file_offset(), 0x14C)


def overlapping_sections(pe, data):
    text, after = pe.sections[0], pe.sections[1]
    patch_u32(data, text.get_file_offset() + 8, after.VirtualAddress - text.VirtualAddress + 0x800)


def sections_out_of_order(pe, data):
    a, b = pe.sections[1].get_file_offset(), pe.sections[2].get_file_offset()
    data[a:a + 40], data[b:b + 40] = data[b:b + 40], data[a:a + 40]


def dir64_in_gap(pe, data):
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for e in block.entries:
            s = section_at(pe, e.rva)
            end = s.VirtualAddress + span(s)
            if e.type == DIR64 and end >> 12 == block.struct.VirtualAddress >> 12 and end + 8 <= (end | 0xFFF):
                struct.pack_into("<H", data, e.struct.get_file_offset(), DIR64 << 12 | (end & 0xFFF))
                return
    raise SystemExit("no relocation block shares a page with a gap")


def dir64_in_headers(pe, data):
    patch_u32(data, pe.DIRECTORY_ENTRY_BASERELOC[0].struct.get_file_offset(), 0)


def size_of_image_unaligned(pe, data):
    o = pe.OPTIONAL_HEADER
    patch_u32(data, o.get_file_offset() + 56, o.SizeOfImage + 0x200)


def size_of_headers_unaligned(pe, data):
    o = pe.OPTIONAL_HEADER
    patch_u32(data, o.get_file_offset() + 60, o.SizeOfHeaders - 0x10)


def file_alignment_16(pe, data):
    patch_u32(data, pe.OPTIONAL_HEADER.get_file_offset() + 36, 0x10)


def raw_data_past_the_file(pe, data):
    # Past the symbol table too, where the image keeps one after its sections.
    last, align = pe.sections[-1], pe.OPTIONAL_HEADER.FileAlignment
    size = (len(data) - last.PointerToRawData + align) // align * align
    patch_u32(data, last.get_file_offset() + 16, size)


def debug_directory_past_the_image(pe, data):
    at = pe.OPTIONAL_HEADER.get_file_offset() + 112 + 8 * 6
    struct.pack_into("<II", data, at, pe.OPTIONAL_HEADER.SizeOfImage + 0x1000, 28)


def section_named(pe, wanted):
    return next(s for s in pe.sections if name(s) == wanted)


def debug_entry_past_the_image(pe, data):
    # The image has no debug directory: one entry, over the start of .rdata.
    rdata = section_named(pe, ".rdata")
    at = pe.OPTIONAL_HEADER.get_file_offset() + 112 + 8 * 6
    struct.pack_into("<II", data, at, rdata.VirtualAddress, 28)
    struct.pack_into("<IIHHIIII", data, rdata.PointerToRawData, 0, 0, 0, 0, 2, 0x100,
                     pe.OPTIONAL_HEADER.SizeOfImage + 0x1000, len(data) + 0x1000)


def sections_share_raw_data(pe, data):
    patch_u32(data, section_named(pe, ".data").get_file_offset() + 20, section_named(pe, ".rdata").PointerToRawData)


def raw_data_into_the_next(pe, data):
    text = section_named(pe, ".text")
    patch_u32(data, text.get_file_offset() + 16, text.SizeOfRawData + pe.OPTIONAL_HEADER.FileAlignment)


def relocation_entry_after(pe, fits):
    """The file offset of the entry after a DIR64 one for which fits(block, entry) holds, and that entry."""
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for e, after in zip(block.entries, block.entries[1:]):
            if e.type == DIR64 and fits(block, e):
                return after.struct.get_file_offset(), e
    raise SystemExit("no relocation entry to patch")


def duplicate_relocation(pe, data):
    at, e = relocation_entry_after(pe, lambda block, e: True)
    data[at:at + 2] = data[e.struct.get_file_offset():e.struct.get_file_offset() + 2]


def overlapping_fixups(pe, data):
    rvas = {rva for _, rva in relocations(pe)}

    def fits(block, e):
        s = section_at(pe, e.rva)
        return (e.rva + 4) >> 12 == block.struct.VirtualAddress >> 12 and e.rva + 12 <= s.VirtualAddress + span(s) and \
            e.rva + 4 not in rvas
    at, e = relocation_entry_after(pe, fits)
    struct.pack_into("<H", data, at, DIR64 << 12 | ((e.rva + 4) & 0xFFF))


VARIANTS = [
    ("MachineI386", "machine", "machine 0x14C", machine_i386),
    ("OverlappingSections", "section-order", "overlaps .text", overlapping_sections),
    ("SectionsOutOfOrder", "section-order", "comes before", sections_out_of_order),
    ("Dir64InGap", "relocation-targets", "in no section", dir64_in_gap),
    ("Dir64InHeaders", "relocation-targets", "in the headers", dir64_in_headers),
    ("SizeOfImageUnaligned", "image-size", "is not a non-zero multiple of the section alignment", size_of_image_unaligned),
    ("SizeOfHeadersUnaligned", "header-size", "is not a multiple of the file alignment", size_of_headers_unaligned),
    ("FileAlignment16", "file-alignment", "file alignment 16", file_alignment_16),
    ("RawDataPastTheFile", "section-raw-data", "past the end of the file", raw_data_past_the_file),
    ("DebugDirectoryPastTheImage", "directories", "debug directory", debug_directory_past_the_image),
    ("DebugEntryPastTheImage", "debug-entries", "past SizeOfImage", debug_entry_past_the_image),
    ("SectionsShareRawData", "section-raw-shared", "both have their raw data at file offset", sections_share_raw_data),
    ("RawDataIntoTheNext", "section-raw-overlap", "runs into .rdata's", raw_data_into_the_next),
    ("DuplicateRelocation", "relocation-duplicates", "is listed again", duplicate_relocation),
    ("OverlappingFixups", "relocation-overlap", "patches bytes of the DIR64", overlapping_fixups),
]


def check_variants(checker, emulator, image, mapfile, folder):
    problems = []
    with open(image, "rb") as f:
        original = f.read()
    for label, rule, found, patch in VARIANTS:
        data = bytearray(original)
        patch(pefile.PE(data=original), data)
        path = os.path.join(folder, label + ".efi")
        with open(path, "wb") as f:
            f.write(data)
        shutil.copy(mapfile, os.path.join(folder, label + ".map"))
        broken, text = checker_verdict(checker, path, os.path.join(folder, label + ".map"))
        if broken != {rule}:
            problems.append("%s: the checker breaks %s, want exactly %s\n%s" % (label, sorted(broken) or "no rule", rule, text))
        elif found not in text:
            problems.append("%s: the checker's finding does not say %r:\n%s" % (label, found, text))
        run = subprocess.run([emulator, "run", "--image=" + path], capture_output=True, text=True, errors="replace")
        if run.returncode != 1 or "[%s]" % rule not in run.stderr:
            problems.append("%s: the loader does not refuse it for [%s] (exit %d): %s" % (
                label, rule, run.returncode, run.stderr.strip() or run.stdout[:200]))
        problems += cross_check(checker, path, os.path.join(folder, label + ".map"), label)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checker", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("image")
    parser.add_argument("fixtures", nargs="*")
    args = parser.parse_args()

    def map_of(efi):
        return os.path.splitext(efi)[0] + ".map"

    problems = []
    for efi in [args.image] + args.fixtures:
        problems += cross_check(args.checker, efi, map_of(efi), os.path.basename(efi))
    with tempfile.TemporaryDirectory() as folder:
        problems += check_variants(args.checker, args.emulator, args.image, map_of(args.image), folder)
    for p in problems:
        print(p)
    count = 1 + len(args.fixtures) + len(VARIANTS)
    print("%d images, %d rules judged by pefile: %s" % (count, len(JUDGES), "%d disagreements" % len(problems) if problems else "all agree"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

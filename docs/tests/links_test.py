#!/usr/bin/env python3
"""The documentation's links hold: every page under docs/ is linked from the README, and
every relative link of the README and of those pages names a file of the tree and, after
a '#', a section of that page (the anchor a Markdown renderer makes of its heading).
Usage: links_test.py <source tree>"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
readme = os.path.join(root, "README.md")
docs = os.path.join(root, "docs")
pages = [readme] + sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


def prose(path):
    """(line number, line) outside code blocks, fenced or indented."""
    fenced, code, blank = False, False, True
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        code = line.startswith("    ") and (blank or code)
        blank = line.strip() == ""
        if not fenced and not code:
            yield number, line


def sections(path):
    found, seen = set(), {}
    for _, line in prose(path):
        match = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if match:
            text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", match.group(1))
            slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else f"{slug}-{count}")
    return found


faults, from_readme = [], set()
for page in pages:
    for number, line in prose(page):
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if re.match(r"[a-z]+:", target):
                continue
            where = f"{os.path.relpath(page, root)}:{number}: {target}"
            name, _, section = target.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
            if page == readme:
                from_readme.add(file)
            if not os.path.exists(file):
                faults.append(f"{where}: no file {os.path.relpath(file, root)}")
            elif section and file.endswith(".md") and section not in sections(file):
                faults.append(f"{where}: {os.path.relpath(file, root)} has no section #{section}")
faults += [f"{os.path.relpath(page, root)} is not linked from README.md" for page in pages[1:]
           if page not in from_readme]
for fault in faults:
    print(fault)
print(f"{len(pages)} pages read, {len(faults)} faults")
sys.exit(1 if faults else 0)

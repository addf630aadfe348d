#!/usr/bin/env python3
"""Checks that every relative link of the project's Markdown files resolves.

    scripts/check-doc-links.py [repository-root]      (default: this repository)

Reads README.md and every .md file under docs/, tools/ and bench/. A link
[text](target) that is not a URL must name a file or folder that exists, relative to
the linking file; a link with #anchor must name a heading of the Markdown file it
points to (its own file for a bare #anchor), with the anchors as GitHub makes them:
lower case, punctuation but - and _ dropped, spaces as -, a repeated heading with -1,
-2, ... Code blocks are skipped. Exit status 1, one line per broken link, when any is.
"""

import os
import re
import sys

FOLDERS = ["docs", "tools", "bench"]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"#{1,6} (.*)")
FENCE = "```"


def prose(text):
    """The text outside fenced code blocks, line by line (fences as empty lines)."""
    inside = False
    for line in text.split("\n"):
        if line.startswith(FENCE):
            inside = not inside
            yield ""
        else:
            yield "" if inside else line


def anchors(text):
    found = set()
    seen = {}
    for line in prose(text):
        match = HEADING.match(line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def markdown_files(root):
    yield os.path.join(root, "README.md")
    for folder in FOLDERS:
        for where, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(".md"):
                    yield os.path.join(where, name)


def broken_links(path, root):
    text = open(path, encoding="utf-8").read()
    body = "\n".join(prose(text))
    for match in LINK.finditer(body):
        target = match.group(1)
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        where = "%s:%d" % (os.path.relpath(path, root), body.count("\n", 0, match.start()) + 1)
        if not os.path.exists(linked):
            yield "%s: %s: no such file" % (where, target)
        elif anchor and (not linked.endswith(".md") or anchor not in anchors(open(linked, encoding="utf-8").read())):
            yield "%s: %s: no such heading" % (where, target)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = [problem for path in markdown_files(root) for problem in broken_links(path, root)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

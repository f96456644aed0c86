#!/usr/bin/env python3
"""Checks that a documentation page names only what exists.

    check_code_map.py REPOSITORY_ROOT PAGE

Every inline-code span of PAGE (text between backticks) is looked at:

- a path (it holds a "/") must exist below the repository root, or below
  src/, src/corvalinthus/ or src/corvalinthus/layers/ (folder names in the
  layer tables); spans with placeholders ("<type>", "*") and paths into the
  build tree (build/...) are skipped;
- a qualified name such as `ns::Class::member` must name a class, struct,
  enum, typedef or protobuf message that is defined in src/ (in a file that
  opens every lower-case namespace given), and its member must appear in the
  files of that definition (the header and its .cpp);
- a single CamelCase word (`PeerConnections`) must be such a definition too;
- any other identifier (a setting such as `sliceQueueBound`, a lock member,
  an enum value) must appear as a word somewhere in src/.

Relative Markdown link targets must exist as well. Prints one line per
problem, with the page's line number, and exits 1 when there is any.
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.cpp', '.proto', '.in')
PATH_ROOTS = ('', 'src/', 'src/corvalinthus/', 'src/corvalinthus/layers/')
SKIPPED_NAMESPACES = ('std', 'boost')

IDENTIFIER = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
QUALIFIED = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*$')
CAMEL_CASE = re.compile(r'^[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*$')
# Definitions (not forward declarations): the name is followed by a base
# list or a body. Attribute macros such as SCOPED_CAPABILITY or
# CAPABILITY("mutex") may stand between the keyword and the name, and a
# nested class defined out of line is named with its outer class.
DEFINITIONS = [
    re.compile(r'\b(?:class|struct)\s+(?:[A-Z_]+(?:\([^)]*\))?\s+)*(?:\w+::)*([A-Za-z_]\w*)\s*(?:final\s*)?(?:\{|:(?!:))'),
    re.compile(r'\benum\s+(?:class\s+)?([A-Za-z_]\w*)\s*(?:\{|:(?!:))'),
    re.compile(r'\btypedef\b[^;{}]*?\b([A-Za-z_]\w*)\s*;'),
    re.compile(r'\busing\s+([A-Za-z_]\w*)\s*='),
    re.compile(r'^\s*message\s+([A-Za-z_]\w*)\s*\{', re.MULTILINE),
]


class Sources:
    """The identifiers and type definitions of every file below src/."""

    def __init__(self, root):
        self.words = {}        # file -> set of identifiers
        self.texts = {}        # file -> text
        self.definitions = {}  # type name -> files defining it
        for directory, _, names in os.walk(os.path.join(root, 'src')):
            for name in names:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding='utf-8', errors='replace') as source:
                    text = source.read()
                self.texts[path] = text
                self.words[path] = set(IDENTIFIER.findall(text))
                for pattern in DEFINITIONS:
                    for match in pattern.finditer(text):
                        self.definitions.setdefault(match.group(1), set()).add(path)
        self.all_words = set().union(*self.words.values()) if self.words else set()

    def defining(self, name, namespaces):
        """Files that define type `name` and open every namespace given."""
        files = self.definitions.get(name, set())
        return [f for f in files
                if all(re.search(r'\bnamespace\s+' + ns + r'\b', self.texts[f]) for ns in namespaces)]

    def has_member(self, files, member):
        for path in files:
            stem = os.path.splitext(path)[0]
            for sibling in [path] + [stem + suffix for suffix in ('.h', '.cpp')]:
                if member in self.words.get(sibling, ()):
                    return True
        return False


def check_name(sources, name):
    """The problem with a name, or None."""
    parts = name.split('::')
    if parts[0] in SKIPPED_NAMESPACES:
        return None
    if len(parts) == 1:
        if CAMEL_CASE.match(name):
            return None if sources.definitions.get(name) else 'no class or type %s in src/' % name
        return None if name in sources.all_words else 'no %s anywhere in src/' % name
    types = [i for i, part in enumerate(parts) if part[0].isupper()]
    if not types:
        last = parts[-1]
        return None if last in sources.all_words else 'no %s anywhere in src/' % last
    t = types[-1]
    namespaces = [part for part in parts[:t] if not part[0].isupper()]
    for outer in parts[:t]:
        if outer[0].isupper() and not sources.definitions.get(outer):
            return 'no class or type %s in src/' % outer
    files = sources.defining(parts[t], namespaces)
    if not files:
        where = ' in namespace ' + '::'.join(namespaces) if namespaces else ''
        return 'no class or type %s%s in src/' % (parts[t], where)
    members = parts[t + 1:]
    if len(members) > 1:
        return 'cannot resolve %s' % name
    if members and not sources.has_member(files, members[0].lstrip('~')):
        return '%s has no %s (looked in %s)' % (
            '::'.join(parts[:t + 1]), members[0], ', '.join(sorted(os.path.basename(f) for f in files)))
    return None


def check_path(root, span):
    """The problem with a path, or None."""
    if '<' in span or '*' in span or span.split('/')[0] == 'build':
        return None
    relative = span.rstrip('/')
    for prefix in PATH_ROOTS:
        if os.path.exists(os.path.join(root, prefix + relative)):
            return None
    return 'no file or folder %s' % span


def spans(text):
    """(line number, inline-code span) of the page, fenced blocks left out."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        if fenced:
            continue
        for match in re.finditer(r'`([^`]+)`', line):
            yield number, match.group(1).strip()


def links(text):
    for number, line in enumerate(text.splitlines(), 1):
        for match in re.finditer(r'\]\(([^)\s]+)\)', line):
            yield number, match.group(1)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: check_code_map.py REPOSITORY_ROOT PAGE\n')
        return 2
    root, page = argv[1], argv[2]
    page_path = os.path.join(root, page)
    with open(page_path, encoding='utf-8') as source:
        text = source.read()
    sources = Sources(root)
    problems = []
    paths = names = 0
    for number, span in spans(text):
        if '/' in span and ' ' not in span:
            paths += 1
            problem = check_path(root, span)
        else:
            # A call or a template: the name before its arguments.
            name = re.split(r'[(<]', span, maxsplit=1)[0].strip()
            if not QUALIFIED.match(name):
                continue
            names += 1
            problem = check_name(sources, name)
        if problem:
            problems.append('%s:%d: `%s`: %s' % (page, number, span, problem))
    for number, target in links(text):
        if re.match(r'^[a-z]+:', target) or target.startswith('#'):
            continue
        paths += 1
        if not os.path.exists(os.path.join(os.path.dirname(page_path), target.split('#')[0])):
            problems.append('%s:%d: link %s: no such file' % (page, number, target))
    for problem in problems:
        print(problem)
    if problems:
        print('%d of the names and paths in %s do not match the code; update the page with the code' %
              (len(problems), page))
        return 1
    print('%s: %d paths and %d names match the code' % (page, paths, names))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

"""C and C++ text as the guards read it: line splices joined, comments and the text of literals blanked.

Line breaks stay where they were, so a finding's line number is that of the text (a line joined by a splice
is shown at its first line).
"""

import re

# A backslash ending a line (spaces after it are tolerated, as compilers do) joins it to the next.
SPLICE = re.compile(r"\\[ \t]*$")
# A raw string literal's opening: R"delimiter( (with an optional u8, u, U or L before the R).
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')


def join_splices(text):
    """The text with every line ending in a backslash joined to the next, then as many empty lines as were
    joined, so that a finding on the joined line is shown at its first line and later lines keep theirs."""
    out, pending = [], []
    for line in text.replace("\r\n", "\n").split("\n"):
        if m := SPLICE.search(line):
            pending.append(line[:m.start()])
            continue
        out.append("".join(pending) + line)
        out.extend([""] * len(pending))
        pending = []
    if pending:
        out.append("".join(pending))
        out.extend([""] * (len(pending) - 1))
    return "\n".join(out)


def strip(text):
    """The text with comments blanked (`nocomment`), and the same with the contents of string and character
    literals blanked too (`code`); line breaks stay where they were, so line numbers hold."""
    nocomment, code = [], []
    i, n = 0, len(text)

    def keep(s, literal=False):
        nocomment.append(s)
        code.append("".join(c if c == "\n" else " " for c in s) if literal else s)

    def blank(s):
        b = "".join(c if c == "\n" else " " for c in s)
        nocomment.append(b)
        code.append(b)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(text[i:j])
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(text[i:j])
            i = j
        elif c in "uULR" and (m := RAW_OPEN.match(text, i)) and (i == 0 or not is_word(text[i - 1])):
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            keep(text[i:m.end()])
            keep(text[m.end():end], literal=True)
            i = end
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum() and is_digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n)
            keep(c)
            keep(text[i + 1:j], literal=True)
            if j < n and text[j] == c:
                keep(c)
                j += 1
            i = j
        else:
            j = i + 1
            while j < n and text[j] not in "/\"'uULR":
                j += 1
            keep(text[i:j])
            i = j
    return "".join(nocomment), "".join(code)


def is_word(c):
    return c.isalnum() or c == "_"


def is_digit_separator(text, i):
    """A quote between digits of a number (200'000), not a character literal."""
    j = i - 1
    while j >= 0 and (text[j].isalnum() or text[j] in "'."):
        j -= 1
    return text[j + 1].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()

#!/usr/bin/env python3
"""Reads the reports the way their users' tools do and prints what it found as JSON.

  report_oracles.py csv FILE    the CSV through Python's csv module (BOM, CRLF, formula guard)
  report_oracles.py html FILE   the page through an HTML parser (balanced elements, no script,
                                no resource that would be requested)
Exits 1 with a message on the first rule a file breaks.
"""
import csv
import html.parser
import io
import json
import sys

VOID = {'meta', 'br', 'hr', 'img', 'input', 'link', 'area', 'base', 'col', 'embed', 'source', 'track', 'wbr'}


def fail(message):
    print(json.dumps({'error': message}))
    sys.exit(1)


def check_csv(path):
    data = open(path, 'rb').read()
    if not data.startswith(b'\xef\xbb\xbf'):
        fail('no byte-order mark')
    text = data[3:].decode('utf-8')
    rows = list(csv.reader(io.StringIO(text, newline=''), strict=True))
    # Every record ends with CRLF: the text ends with one, and no LF stands alone outside quotes.
    if not text.endswith('\r\n'):
        fail('last line does not end with CRLF')
    outside = True
    for i, ch in enumerate(text):
        if ch == '"':
            outside = not outside
        elif ch == '\n' and outside and (i == 0 or text[i - 1] != '\r'):
            fail('a line ends with LF alone')
    width = len(rows[0])
    for row in rows:
        if len(row) != width:
            fail('row of %d cells, header has %d' % (len(row), width))
        for cell in row:
            if cell[:1] in ('=', '+', '-', '@', '\t', '\r'):
                fail('cell read as a formula: %r' % cell)
    print(json.dumps({'header': rows[0], 'rows': rows[1:]}, ensure_ascii=False))


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.found = {'lang': None, 'title': '', 'th': [], 'rows': 0, 'csp': None, 'scripts': 0, 'data': ''}
        self.current = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for name in ('src', 'href', 'srcset', 'action', 'background', 'poster'):
            if name in a:
                fail('%s would load %r' % (tag, a[name]))
        if 'style' in a and 'url(' in a['style']:
            fail('inline style loads a resource')
        if any(k.startswith('on') for k in a):
            fail('event handler attribute on %s' % tag)
        if tag == 'html':
            self.found['lang'] = a.get('lang')
        if tag == 'meta' and a.get('http-equiv') == 'Content-Security-Policy':
            self.found['csp'] = a.get('content')
        if tag == 'script':
            if a.get('type') != 'application/json':
                fail('a script that would run')
            self.found['scripts'] += 1
        if tag in ('link', 'iframe', 'object', 'embed', 'img', 'base', 'form'):
            fail('element %s' % tag)
        if tag == 'tr' and 'tbody' in self.stack:
            self.found['rows'] += 1
        if tag not in VOID:
            self.stack.append(tag)
        self.current = tag

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            fail('end tag %s does not close %s' % (tag, self.stack[-1] if self.stack else 'nothing'))
        self.stack.pop()
        self.current = self.stack[-1] if self.stack else None

    def handle_data(self, data):
        if self.current == 'title':
            self.found['title'] += data
        elif self.current == 'th':
            self.found['th'].append(data)
        elif self.current == 'script':
            self.found['data'] += data
        elif self.current == 'style' and 'url(' in data:
            fail('style sheet loads a resource')


def check_html(path):
    page = Page()
    page.feed(open(path, encoding='utf-8').read())
    page.close()
    if page.stack:
        fail('unclosed elements %s' % page.stack)
    print(json.dumps(page.found, ensure_ascii=False))


if __name__ == '__main__':
    {'csv': check_csv, 'html': check_html}[sys.argv[1]](sys.argv[2])

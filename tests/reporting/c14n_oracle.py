#!/usr/bin/env python3
"""Recomputes the report digest of an evidence report independently of the core.

Usage: c14n_oracle.py REPORT (a .json report, or an .html report whose data block holds it).
Prints the recomputed digest and exits 0 when it equals the stored one, 1 otherwise.
"""
import hashlib
import html.parser
import json
import sys


def canon_string(text):
    out = ['"']
    for ch in text:
        cp = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\b':
            out.append('\\b')
        elif ch == '\t':
            out.append('\\t')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\f':
            out.append('\\f')
        elif ch == '\r':
            out.append('\\r')
        elif cp < 0x20:
            out.append('\\u%04x' % cp)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def canon(value):
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        raise SystemExit('unexpected float in a report: %r' % value)
    if isinstance(value, str):
        return canon_string(value)
    if isinstance(value, list):
        return '[' + ','.join(canon(v) for v in value) + ']'
    keys = sorted(value.keys(), key=lambda k: k.encode('utf-8'))
    return '{' + ','.join(canon_string(k) + ':' + canon(value[k]) for k in keys) + '}'


class DataBlock(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.inside = False
        self.text = None

    def handle_starttag(self, tag, attrs):
        if tag == 'script' and dict(attrs).get('id') == 'vlt-report-data':
            self.inside = True
            self.text = ''

    def handle_endtag(self, tag):
        if tag == 'script':
            self.inside = False

    def handle_data(self, data):
        if self.inside:
            self.text += data


def main():
    path = sys.argv[1]
    text = open(path, encoding='utf-8').read()
    if path.endswith('.html'):
        parser = DataBlock()
        parser.feed(text)
        text = parser.text
    report = json.loads(text)
    record = report['report_digest']
    assert record['algorithm'] == 'sha256', record
    assert record['canonicalization'] == 'vlt-json-c14n-v1', record
    body = dict(report)
    del body['report_digest']
    digest = hashlib.sha256(canon(body).encode('utf-8')).hexdigest()
    print(digest)
    return 0 if digest == record['value'] else 1


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Firefox's policies.json with the filter's three policies merged in.

supervise.sh keeps the machine's own file, whatever it holds (a school's
proxy, a locked about:config, a forced extension), and adds only DNS over
HTTPS off and locked, the gateway's authority in Certificates.Install, and
no proxy, locked, so that a proxy set in the preferences (one on a port the
rules leave open, such as a mail port) cannot carry Firefox past the
gateway. A Proxy policy the machine already has is kept as it is: a
school's proxy is the school's choice, and the rules still send its 80 and
443 to the gateway and refuse its other ports but the open ones.
Its uninstall puts the machine's file back as it was.

  firefox_policies.py check FILE         exits 1, saying why, when FILE is
                                         there but no policies file the three
                                         can be merged into
  firefox_policies.py merge FILE CERT    writes FILE's policies, the three
                                         merged in (CERT the authority's
                                         file), to standard output
  firefox_policies.py ours FILE CERT     exits 0 when FILE holds the three
                                         and nothing else (what an install
                                         that kept no copy wrote), else 1

A missing FILE reads as one without policies.
"""
import json
import sys


class Refused(Exception):
    pass


def load(path):
    try:
        with open(path, "rb") as source:
            text = source.read()
    except FileNotFoundError:
        return {"policies": {}}
    except OSError as error:
        raise Refused("cannot be read: %s" % error.strerror) from error
    try:
        document = json.loads(text.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Refused("is not JSON (%s)" % error) from error
    if not isinstance(document, dict):
        raise Refused("is no JSON object")
    policies = document.setdefault("policies", {})
    if not isinstance(policies, dict):
        raise Refused('has a "policies" that is no JSON object')
    for name in ("DNSOverHTTPS", "Certificates", "Proxy"):
        if not isinstance(policies.get(name, {}), dict):
            raise Refused('has a policy "%s" that is no JSON object' % name)
    if not isinstance(policies.get("Certificates", {}).get("Install", []), list):
        raise Refused('has a "Certificates" "Install" that is no list')
    return document


def merge(document, certificate):
    policies = document["policies"]
    dns = policies.setdefault("DNSOverHTTPS", {})
    dns["Enabled"] = False
    dns["Locked"] = True
    install = policies.setdefault("Certificates", {}).setdefault("Install", [])
    if certificate not in install:
        install.append(certificate)
    policies.setdefault("Proxy", {"Mode": "none", "Locked": True})
    return document


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "check":
        command, path, certificate = arguments[0], arguments[1], None
    elif len(arguments) == 3 and arguments[0] in ("merge", "ours"):
        command, path, certificate = arguments
    else:
        sys.stderr.write(__doc__)
        return 2
    try:
        document = load(path)
    except Refused as refusal:
        sys.stderr.write("%s %s\n" % (path, refusal))
        return 1
    if command == "ours":
        return 0 if document == merge({"policies": {}}, certificate) else 1
    if command == "merge":
        text = json.dumps(merge(document, certificate), indent=2, ensure_ascii=False)
        sys.stdout.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

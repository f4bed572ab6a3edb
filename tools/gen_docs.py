#!/usr/bin/env python3
"""Writes a program's manual page and bash completion from its own option table.

The program prints its options with the hidden --usage-json option (name, help text,
default, kind, choices and purpose group: the same table --help prints), so the manual
page and the completion never drift from --help. The page's prose sections come from a
template whose @OPTIONS@ line is replaced by the grouped option list.
"""
import argparse
import json
import os
import subprocess
import sys
import datetime


def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line starting with a dot or quote would be a request.
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def options_section(doc):
    groups = list(doc.get("groups", []))
    by_group = {}
    for opt in doc["options"]:
        by_group.setdefault(opt.get("group", "Other options"), []).append(opt)
    if "Other options" in by_group:
        groups.append("Other options")
    out = []
    for title in groups:
        opts = by_group.get(title)
        if not opts:
            continue
        out.append(".SS " + roff_escape(title))
        for opt in opts:
            out.append(".TP")
            if opt.get("kind") == "bool":
                out.append("\\fB\\-\\-%s\\fR" % roff_escape(opt["name"]))
            else:
                out.append("\\fB\\-\\-%s\\fR=\\fIvalue\\fR" % roff_escape(opt["name"]))
            text = opt["description"].rstrip()
            if text and not text.endswith("."):
                text += "."
            default = opt.get("default", "")
            if default != "" and not (opt.get("kind") == "bool" and default == "false"):
                text += ' Default: "%s".' % default
            if opt.get("choices"):
                text += " One of: " + ", ".join(opt["choices"]) + "."
            out.append(roff_escape(text))
    return "\n".join(out)


def completion(doc, prog):
    func = "_" + prog.replace("-", "_")
    names = " ".join("--" + o["name"] for o in doc["options"])
    cases = []
    for o in doc["options"]:
        if o.get("choices"):
            cases.append('    --%s) COMPREPLY=($(compgen -W "%s" -- "$cur")); return ;;'
                         % (o["name"], " ".join(o["choices"])))
        elif o["name"] in ("dump-file", "config-file", "query-log", "pcap-helper"):
            cases.append('    --%s) COMPREPLY=($(compgen -f -- "$cur")); return ;;' % o["name"])
        elif o["name"].endswith("-dir"):
            cases.append('    --%s) COMPREPLY=($(compgen -d -- "$cur")); return ;;' % o["name"])
        elif o["name"] == "capture-device":
            cases.append('    --%s) COMPREPLY=($(compgen -W "any $(ls /sys/class/net 2>/dev/null)" -- "$cur")); return ;;'
                         % o["name"])
    return """# bash completion for %(prog)s (generated from its option table)
%(func)s() {
  local cur prev opt
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [[ "$cur" == --*=* ]]; then
    opt="${cur%%%%=*}"
    cur="${cur#*=}"
  elif [[ "$cur" == "=" ]]; then
    opt="$prev"
    cur=""
  else
    opt="$prev"
  fi
  case "$opt" in
%(cases)s
  esac
  if [[ "${COMP_WORDS[COMP_CWORD]}" == -* ]]; then
    COMPREPLY=($(compgen -W "%(names)s" -- "${COMP_WORDS[COMP_CWORD]}"))
    compopt -o nospace 2>/dev/null
    local i
    for i in "${!COMPREPLY[@]}"; do
      case " %(bools)s " in
        *" ${COMPREPLY[$i]} "*) COMPREPLY[$i]="${COMPREPLY[$i]} " ;;
        *) COMPREPLY[$i]="${COMPREPLY[$i]}=" ;;
      esac
    done
  fi
}
complete -F %(func)s %(prog)s
""" % {"prog": prog, "func": func, "names": names, "cases": "\n".join(cases),
       "bools": " ".join("--" + o["name"] for o in doc["options"] if o.get("kind") == "bool")}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--program", required=True)
    ap.add_argument("--template", required=True)
    ap.add_argument("--section", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--completion", required=True)
    args = ap.parse_args()

    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    out = subprocess.run([args.program, "--usage-json", "--config-file="], env=env,
                         capture_output=True, text=True, check=True).stdout
    doc = json.loads(out)
    prog = doc["name"]
    # Reproducible builds: the page's date comes from SOURCE_DATE_EPOCH when set.
    stamp = datetime.datetime.fromtimestamp(
        int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or
        os.path.getmtime(args.template), datetime.timezone.utc)
    with open(args.template, encoding="utf-8") as f:
        page = f.read()
    page = (page.replace("@OPTIONS@", options_section(doc))
                .replace("@VERSION@", doc["version"])
                .replace("@DATE@", stamp.strftime("%Y-%m-%d"))
                .replace("@SECTION@", args.section)
                .replace("@ENVPREFIX@", doc.get("envPrefix", "QV")))
    with open(args.man, "w", encoding="utf-8") as f:
        f.write(page)
    with open(args.completion, "w", encoding="utf-8") as f:
        f.write(completion(doc, prog))
    return 0


if __name__ == "__main__":
    sys.exit(main())

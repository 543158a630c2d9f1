# Turns a docopt usage block ("Usage:" alone, then one indented line per
# form) into the lines help2man reads as the synopsis ("Usage: ...", then
# "   or: ..."); everything else passes unchanged.
/^Usage:$/ { usage = 1; forms = 0; next }
usage && /^  [^ -]/ {
  sub(/^  /, "")
  print (forms++ ? "   or: " : "Usage: ") $0
  next
}
{ usage = 0; print }

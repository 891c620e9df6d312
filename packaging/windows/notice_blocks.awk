# Prints the comment blocks of C and C++ source files that hold a copyright
# line, without their comment marks, each as
#   @@ <file>
#   <the block's lines>
#   @@
# A block is a /* */ comment or a run of // lines that starts a line. Lines
# of only marks (OpenCV's ////// rulers) are dropped; the rest keep their
# indentation relative to the block.
function flush(    i) {
  if (n > 0 && has_copyright) {
    print "@@ " FILENAME
    # Blank lines at either end say nothing.
    first = 1
    while (first <= n && block[first] ~ /^[[:space:]]*$/) first++
    last = n
    while (last >= first && block[last] ~ /^[[:space:]]*$/) last--
    for (i = first; i <= last; i++) print block[i]
    print "@@"
  }
  n = 0
  has_copyright = 0
}
function add(text) {
  sub(/[[:space:]]+$/, "", text)
  # The M of OpenCV's //M*/ that closes its license blocks.
  if (text ~ /^[[:space:]]*M$/) return
  if (text ~ /^[[:space:]]*[\/*=M-]+[[:space:]]*$/ && text ~ /[\/*=]{3,}|^[[:space:]]*[\/*]+$/) return
  block[++n] = text
  if (tolower(text) ~ /copyright[[:space:]]*(\(c\)|©|[0-9])/) has_copyright = 1
}
FNR == 1 { flush(); in_block = 0; in_slashes = 0 }
{
  line = $0
  sub(/\r$/, "", line)
  if (in_block) {
    end = index(line, "*/")
    text = end ? substr(line, 1, end - 1) : line
    sub(/^[[:space:]]*\*?/, "", text)
    sub(/^\/\//, "", text)
    add(text)
    if (end) { in_block = 0; flush() }
    next
  }
  if (line ~ /^[[:space:]]*\/\//) {
    if (!in_slashes) flush()
    in_slashes = 1
    text = line
    sub(/^[[:space:]]*\/\/+/, "", text)
    add(text)
    next
  }
  if (in_slashes) { in_slashes = 0; flush() }
  if (line ~ /^[[:space:]]*\/\*/) {
    text = line
    sub(/^[[:space:]]*\/\*+M?/, "", text)
    end = index(text, "*/")
    if (end) {
      add(substr(text, 1, end - 1))
      flush()
    } else {
      add(text)
      in_block = 1
    }
  }
}
END { flush() }

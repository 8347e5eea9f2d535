#!/usr/bin/env bash
# End-to-end checks of pelko-engine's command line on a small synthetic model.
set -euo pipefail
engine=$1
make_model=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_model" "$dir/m.gguf"

# A chat answer: text on standard output, one JSON summary line on standard error.
"$engine" --model "$dir/m.gguf" --threads 2 --system "Be brief." --user "hello" \
  --max-tokens 5 >"$dir/out" 2>"$dir/err" || fail "generation exited $?"
grep -q '^{"msRead":[0-9.e+-]*,"msWrite":[0-9.e+-]*,"read":[0-9]*,"reason":"[a-z]*","wrote":[0-9]*}$' \
  "$dir/err" || fail "summary line: $(cat "$dir/err")"
ls "$dir"/m.*.slots >/dev/null || fail "no slots file beside the model"

# A raw prompt file and a grammar that allows only "yes".
printf 'hello world' >"$dir/prompt"
printf 'root ::= "yes"\n' >"$dir/grammar"
"$engine" --model "$dir/m.gguf" --prompt-file "$dir/prompt" --grammar-file "$dir/grammar" \
  >"$dir/out" 2>"$dir/err" || fail "grammar run exited $?"
[[ "$(cat "$dir/out")" == "yes" ]] || fail "grammar answer: $(cat "$dir/out")"
grep -q '"reason":"end"' "$dir/err" || fail "grammar reason: $(cat "$dir/err")"

# Usage errors exit 2; load failures print the sentence and exit 1.
expect_exit() {
  local want=$1
  shift
  set +e
  "$engine" "$@" >/dev/null 2>"$dir/err"
  local got=$?
  set -e
  [[ $got == "$want" ]] || fail "exit $got, not $want, for: $*"
}
expect_exit 2
expect_exit 2 --model "$dir/m.gguf"
expect_exit 2 --model "$dir/m.gguf" --user a --prompt-file "$dir/prompt"
expect_exit 2 --model "$dir/m.gguf" --system s --prompt-file "$dir/prompt"
expect_exit 2 --model "$dir/m.gguf" --user a --threads zero
expect_exit 2 --model "$dir/m.gguf" --user a --bogus 1
expect_exit 2 --model "$dir/m.gguf" --user
printf 'not a model' >"$dir/bad.gguf"
expect_exit 1 --model "$dir/bad.gguf" --user a
grep -qx "This model file can't be read." "$dir/err" || fail "load error: $(cat "$dir/err")"
printf 'root ::= (' >"$dir/bad-grammar"
expect_exit 1 --model "$dir/m.gguf" --user a --grammar-file "$dir/bad-grammar"
grep -q '^grammar: ' "$dir/err" || fail "grammar error: $(cat "$dir/err")"
echo "pelko-engine: all checks passed"

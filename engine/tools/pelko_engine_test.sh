#!/usr/bin/env bash
# End-to-end checks of pelko-engine's command line on a small synthetic model.
set -euo pipefail
engine=$1
make_model=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_model" "$dir/m.gguf"
# A model that cannot be put in place leaves no temporary behind.
mkdir "$dir/taken"
if "$make_model" "$dir/taken" 2>"$dir/err"; then fail "wrote over a folder"; fi
[[ ! -e "$dir/taken.part" ]] || fail "temporary left behind: $(cat "$dir/err")"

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
# A usage error names the argument on its first line, then the usage text follows.
expect_usage() {
  local said=$1
  shift
  expect_exit 2 "$@"
  [[ "$(head -n 1 "$dir/err")" == "pelko-engine: $said" ]] || fail "for $*: $(head -n 1 "$dir/err")"
  grep -q '^usage: pelko-engine' "$dir/err" || fail "no usage text for: $*"
}
# The tool counts the processors online, as the C++ library does; nproc would count only those
# this process may run on.
processors=$(getconf _NPROCESSORS_ONLN)
expect_usage "--model is missing"
expect_usage "give one of --user and --prompt-file" --model "$dir/m.gguf"
expect_usage "give one of --user and --prompt-file" --model "$dir/m.gguf" --user a \
  --prompt-file "$dir/prompt"
expect_usage "--system goes with --user" --model "$dir/m.gguf" --system s --prompt-file "$dir/prompt"
for threads in zero 0 $((processors + 1)) 100000 -1; do
  expect_usage "--threads must be 1 to $processors" --model "$dir/m.gguf" --user a --threads "$threads"
done
for flag in --temperature --repeat-penalty; do
  for value in -0.5 nan inf -inf x; do
    expect_usage "$flag must be a number of 0 or more" --model "$dir/m.gguf" --user a $flag "$value"
  done
done
expect_usage "--max-tokens must be a whole number" --model "$dir/m.gguf" --user a --max-tokens -3
expect_usage "--seed must be a whole number" --model "$dir/m.gguf" --user a --seed 1.5
expect_usage "unknown option --bogus" --model "$dir/m.gguf" --user a --bogus 1
expect_usage "unexpected argument stray" --model "$dir/m.gguf" --user a stray
expect_usage "--user needs a value" --model "$dir/m.gguf" --user
expect_usage "--user given twice" --model "$dir/m.gguf" --user a --user b
expect_usage "--model given twice" --model "$dir/m.gguf" --model "$dir/m.gguf" --user a
# The last accepted values of the limits above: a run with them gets past the arguments.
"$engine" --model "$dir/m.gguf" --user a --threads "$processors" --temperature 0 \
  --repeat-penalty 0 --max-tokens 1 >/dev/null 2>"$dir/err" || fail "limits refused: $(cat "$dir/err")"

# A load failure: the sentence, then its cause on a second line.
printf 'not a model' >"$dir/bad.gguf"
expect_exit 1 --model "$dir/bad.gguf" --user a
[[ "$(sed -n 1p "$dir/err")" == "This model file can't be read." ]] || fail "load error: $(cat "$dir/err")"
[[ "$(sed -n 2p "$dir/err")" == "$dir/bad.gguf: "?* ]] || fail "load cause: $(cat "$dir/err")"
[[ $(wc -l <"$dir/err") == 2 ]] || fail "load error lines: $(cat "$dir/err")"
expect_exit 1 --model "$dir/missing.gguf" --user a
[[ "$(cat "$dir/err")" == "No such file or directory"$'\n'"cannot open $dir/missing.gguf: No such file or directory" ]] ||
  fail "missing model: $(cat "$dir/err")"
printf 'root ::= (' >"$dir/bad-grammar"
expect_exit 1 --model "$dir/m.gguf" --user a --grammar-file "$dir/bad-grammar"
grep -q '^grammar: ' "$dir/err" || fail "grammar error: $(cat "$dir/err")"
echo "pelko-engine: all checks passed"

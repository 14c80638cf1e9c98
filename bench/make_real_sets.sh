#!/usr/bin/env bash
# Makes three benchmark sets of real vectors from Debian packages:
#
#   fasttext-words   about 100,000 x 100, cosine: the vocabulary of a fastText
#                    CBOW model (words seen at least twice) trained on the
#                    documentation text below;
#   fasttext-paras   150,000 x 100, cosine: fastText paragraph vectors (the mean
#                    of the unit-length word vectors) of distinct paragraphs of
#                    at least 5 tokens of the same text;
#   speech-mel       150,000 x 128, Euclidean: log-mel speech features (4 frames
#                    of 32 bands) of those paragraphs read aloud by espeak-ng in
#                    ten English voices.
#
# Text: the kernel documentation (linux-doc-6.1: .rst, .txt and plain files
# under Documentation/), the Python 3.11 manual (python3.11-doc: reST sources),
# Perl's manual (perl-doc: .pod files) and the Linux man pages (manpages,
# manpages-dev), one line per distinct paragraph, lower-case tokens; about 6.8
# million tokens. bench/real_sets.py lists the files taken from each package.
#
# Each set is a directory with base.npy (float32), queries.npy (1000 held-out
# rows, none equal to a base row), truth.npy (int64, the 100 nearest base rows
# of each query, exact, nearest first) and meta.json (n, dim, metric, source);
# bench/equal_recall.py --sets real runs every such directory.
#
# Usage: bash bench/make_real_sets.sh [DATA_DIR]   (default /tmp/quarvo-real)
# Environment: THREADS (fastText training threads, default 2), FORCE=1 (redo
# every step; otherwise finished steps are kept).
#
# Training (CBOW without subword n-grams, which would make it about 7 times
# slower) runs on THREADS threads: about 2 minutes of 2 idle processors, 20
# minutes when the machine is shared with compilers. With
# more than one thread fastText's updates race, so a second run gives other
# vectors (THREADS=1 makes them repeatable, at half the speed); the text and
# the draws of queries and paragraphs are the same in every run.
set -euo pipefail

DATA=${1:-/tmp/quarvo-real}
THREADS=${THREADS:-2}
FORCE=${FORCE:-0}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
PACKAGES=(fasttext espeak-ng python3-numpy linux-doc-6.1 python3.11-doc perl-doc manpages manpages-dev)
DIM=100
PARAGRAPHS=150000
SPEECH_ROWS=150000
QUERIES=1000

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing ${missing[*]}..." >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
fi

mkdir -p "$DATA"
step_done() { [[ $FORCE != 1 && -s $1 ]]; }

if ! step_done "$DATA/corpus.txt"; then
    echo "== corpus" >&2
    $PY "$HERE/real_sets.py" corpus "$DATA/corpus.txt.part"
    mv "$DATA/corpus.txt.part" "$DATA/corpus.txt"
fi

if ! step_done "$DATA/words$DIM.bin"; then
    echo "== fastText skip-gram, $DIM dimensions, $THREADS threads" >&2
    fasttext cbow -input "$DATA/corpus.txt" -output "$DATA/words$DIM" -dim $DIM -epoch 5 \
        -minCount 2 -maxn 0 -thread "$THREADS" -seed 20 -verbose 1
fi

source_text="fastText 0.9.2 cbow dim $DIM epoch 5 minCount 2 maxn 0 on linux-doc-6.1,"
source_text+=" python3.11-doc, perl-doc, manpages, manpages-dev"
if ! step_done "$DATA/fasttext-words/truth.npy"; then
    echo "== fasttext-words" >&2
    $PY "$HERE/real_sets.py" set "$DATA/words$DIM.vec" "$DATA/fasttext-words" --words \
        --metric cosine --queries $QUERIES --source "word vectors: $source_text"
fi

if ! step_done "$DATA/paragraphs.txt"; then
    $PY "$HERE/real_sets.py" paragraphs "$DATA/corpus.txt" "$DATA/paragraphs.txt.part" \
        --count $((PARAGRAPHS + QUERIES + 2000)) --min-tokens 5
    mv "$DATA/paragraphs.txt.part" "$DATA/paragraphs.txt"
fi

if ! step_done "$DATA/fasttext-paras/truth.npy"; then
    echo "== fasttext-paras" >&2
    fasttext print-sentence-vectors "$DATA/words$DIM.bin" <"$DATA/paragraphs.txt" \
        >"$DATA/paragraph-vectors.txt"
    $PY "$HERE/real_sets.py" set "$DATA/paragraph-vectors.txt" "$DATA/fasttext-paras" \
        --metric cosine --queries $QUERIES --max-rows $PARAGRAPHS \
        --source "paragraph vectors (print-sentence-vectors): $source_text"
fi

if ! step_done "$DATA/speech-mel/truth.npy"; then
    echo "== speech-mel" >&2
    $PY "$HERE/real_sets.py" speech "$DATA/paragraphs.txt" "$DATA/speech-rows.txt" \
        --rows $((SPEECH_ROWS + QUERIES + 5000))
    $PY "$HERE/real_sets.py" set "$DATA/speech-rows.txt" "$DATA/speech-mel" \
        --metric euclidean --queries $QUERIES --max-rows $SPEECH_ROWS \
        --source "log-mel frames of espeak-ng speech of the paragraphs of the corpus"
fi

for set in fasttext-words fasttext-paras speech-mel; do
    echo "$DATA/$set: $(tr -d '\n ' <"$DATA/$set/meta.json")"
done

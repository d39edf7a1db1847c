#!/usr/bin/env bash
# Rebuilds the shipped networks from this repository and the public real plate photos, on the CPU:
#   synthetic data → detector and recogniser training → rounds on real and synthetic data
#   together → detector calibration → ONNX export (+ int8) → reader confidence fit → sample scene.
#
# Training runs in its own virtual environment, kept out of the package's dependencies:
#   TRAIN_VENV (default build/train-venv) is created with Python 3.11 and
#   `pip install torch==2.13.0 numpy pillow onnx onnxruntime` when it is missing.
# Data and checkpoints go to TRAIN_DATA (default build/train-data), never into git.
# REAL_DATA (default ../shared/data/real, beside the repository) holds the real photos and crops
# (sources, licences and attribution in the model card); only its training sources are read.
# Fonts come from the Debian packages on the Makefile's DEBIAN_PACKAGES line.
# Seeds are fixed; on 8 free cores the whole run takes an estimated thirty-five hours. The engine is
# installed first (make install): it runs the exported detectors on the real training scenes.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${TRAIN_VENV:-build/train-venv}
DATA=${TRAIN_DATA:-build/train-data}
OUT=${MODEL_OUT:-python/zentrova_anpr/models}
THREADS=${TRAIN_THREADS:-4}
WORKERS=${GEN_WORKERS:-3}
DET_STEPS=${DET_STEPS:-2800}
REC_STEPS=${REC_STEPS:-2600}
REC2_STEPS=${REC2_STEPS:-3500}
DET2_STEPS=${DET2_STEPS:-450}
REC3_STEPS=${REC3_STEPS:-1300}
REC4_STEPS=${REC4_STEPS:-1000}
REC5_STEPS=${REC5_STEPS:-4200}
REC6_STEPS=${REC6_STEPS:-1400}
DET7_STEPS=${DET7_STEPS:-1977}
DET13_STEPS=${DET13_STEPS:-5280}
DET14_STEPS=${DET14_STEPS:-7431}
DET16_STEPS=${DET16_STEPS:-7400}
REC7_STEPS=${REC7_STEPS:-10048}
REC12_STEPS=${REC12_STEPS:-16038}
REC13_STEPS=${REC13_STEPS:-18601}
REC14_STEPS=${REC14_STEPS:-7100}
REC15_STEPS=${REC15_STEPS:-7100}
REC16_STEPS=${REC16_STEPS:-6000}
# the last recogniser rounds run alone, once the detector is done
SOLO_THREADS=${SOLO_THREADS:-6}
REAL_DATA=${REAL_DATA:-../shared/data/real}
# the recogniser's round on real and synthetic data together
REC23_STEPS=${REC23_STEPS:-1805}
DET23_STEPS=${DET23_STEPS:-1424}
DET26_STEPS=${DET26_STEPS:-5399}
# the detectors whose cuts the last reader rounds learn, and those rounds
DET29_STEPS=${DET29_STEPS:-5079}
DET30_STEPS=${DET30_STEPS:-7854}
REC27_STEPS=${REC27_STEPS:-12929}
REC28_STEPS=${REC28_STEPS:-6843}
REC33_STEPS=${REC33_STEPS:-11500}
REC34_STEPS=${REC34_STEPS:-6000}
# the detector with the context stage, trained on from the mixed one
DET51_STEPS=${DET51_STEPS:-2211}
REC69_STEPS=${REC69_STEPS:-6595}
REC71_STEPS=${REC71_STEPS:-15400}
REC72_STEPS=${REC72_STEPS:-5738}
REC73_STEPS=${REC73_STEPS:-5745}
REC74_STEPS=${REC74_STEPS:-4870}
REC75_STEPS=${REC75_STEPS:-8915}
REC87_STEPS=${REC87_STEPS:-4193}
REC90_STEPS=${REC90_STEPS:-2419}
# the detector's round on photos that one plate fills
DET59_STEPS=${DET59_STEPS:-1812}
REC101_STEPS=${REC101_STEPS:-4004}
REC102_STEPS=${REC102_STEPS:-3062}
REC103_STEPS=${REC103_STEPS:-4831}
REC104_STEPS=${REC104_STEPS:-5261}
REC105_STEPS=${REC105_STEPS:-3269}
# the engine (make install) runs the exported detectors on the real training scenes
ENGINE_PY=${ENGINE_PY:-.venv/bin/python}
[ -f "$REAL_DATA/openlpr_crops/labels.jsonl" ] || { echo "real data not found in $REAL_DATA (set REAL_DATA)" >&2; exit 1; }

if [ ! -x "$VENV/bin/python" ]; then
  PY311=""
  for c in python3.11 "$HOME"/.pyenv/versions/3.11*/bin/python3.11 /usr/bin/python3.11; do
    if command -v "$c" >/dev/null 2>&1; then PY311=$(command -v "$c"); break; fi
  done
  [ -n "$PY311" ] || { echo "Python 3.11 is needed for the training environment" >&2; exit 1; }
  "$PY311" -m venv "$VENV"
  "$VENV/bin/pip" install -q torch==2.13.0 numpy pillow onnx onnxruntime
fi
PY="$VENV/bin/python"
mkdir -p "$DATA/det" "$DATA/rec" "$DATA/ckpt"

echo "== synthetic data"
"$PY" tools/gen_data.py det "$DATA/det" --shards 6 --per-shard 1500 --seed 1 --workers "$WORKERS"
"$PY" tools/gen_data.py det "$DATA/det" --first 100 --shards 4 --per-shard 1500 --seed 4 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec" --shards 10 --per-shard 8000 --seed 2 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec" --first 100 --shards 12 --per-shard 8000 --seed 3 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec" --first 200 --shards 4 --per-shard 8000 --seed 5 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec" --first 300 --shards 8 --per-shard 8000 --seed 7 --workers "$WORKERS"
# the detector's last round: scenes with plate holders and bumper recesses, mixed with four
# shards of the first rounds
mkdir -p "$DATA/det7"
for k in 000 001 100 101; do ln -sf "../det/det_$k.npz" "$DATA/det7/det_$k.npz"; done
"$PY" tools/gen_data.py det "$DATA/det7" --first 200 --shards 3 --per-shard 1500 --seed 9 --workers "$WORKERS"
# and a round with drawn vehicle parts (shaded lamps, emblems, chrome lettering, grilles) on
# the vehicles and loose in the scenes, mixed with the previous round's scenes
mkdir -p "$DATA/det14"
for k in 000 001 100 101; do ln -sf "../det/det_$k.npz" "$DATA/det14/det_$k.npz"; done
for k in 200 201 202; do ln -sf "../det7/det_$k.npz" "$DATA/det14/det_$k.npz"; done
"$PY" tools/gen_data.py det "$DATA/det14" --first 300 --shards 6 --per-shard 1500 --seed 14 --workers "$WORKERS"
# and a round with rear-window details and glints on the vehicles, no plate hidden by another,
# mixed with the two previous rounds' scenes
mkdir -p "$DATA/det16"
for k in 200 201 202; do ln -sf "../det7/det_$k.npz" "$DATA/det16/det_$k.npz"; done
for k in 300 301 302 303 304 305; do ln -sf "../det14/det_$k.npz" "$DATA/det16/det_$k.npz"; done
"$PY" tools/gen_data.py det "$DATA/det16" --first 400 --shards 6 --per-shard 1500 --seed 16 --workers "$WORKERS"
# the recogniser's last round: plates of fixed formats drawn now and then with look-alike glyphs
# (a bar for 1, a round or square 0, B for 8, ...),
# mixed with the validation shard and eight shards of the earlier rounds
mkdir -p "$DATA/rec12"
for k in 000 300 301 302 303 304 305 306 307; do ln -sf "../rec/rec_$k.npz" "$DATA/rec12/rec_$k.npz"; done
"$PY" tools/gen_data.py rec "$DATA/rec12" --first 400 --shards 24 --per-shard 8000 --seed 11 --workers "$WORKERS"
# and a last round on fresh plates only, some with straight-sided (rounded-rectangle) O and 0
mkdir -p "$DATA/rec13"
"$PY" tools/gen_data.py rec "$DATA/rec13" --first 500 --shards 24 --per-shard 8000 --seed 13 --workers "$WORKERS"
# three more rounds at lower rates, each on fresh plates
mkdir -p "$DATA/rec14" "$DATA/rec15" "$DATA/rec16"
"$PY" tools/gen_data.py rec "$DATA/rec14" --first 600 --shards 24 --per-shard 8000 --seed 15 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec15" --first 700 --shards 24 --per-shard 8000 --seed 17 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec16" --first 800 --shards 24 --per-shard 8000 --seed 19 --workers "$WORKERS"

# the round on real photos: fresh plates of the widened generator (4 to 8 character serials,
# seals and stickers between and around the groups, frames with text, light-on-dark)
mkdir -p "$DATA/rec23"
"$PY" tools/gen_data.py rec "$DATA/rec23" --first 900 --shards 8 --per-shard 4000 --seed 23 --workers "$WORKERS"
mkdir -p "$DATA/det23"
"$PY" tools/gen_data.py det "$DATA/det23" --first 2300 --shards 4 --per-shard 1000 --seed 23 --workers "$WORKERS"

echo "== training (detector and recogniser side by side)"
# several one-cycle rounds: each restarts the schedule from the previous round's weights
# (the detector's first round ends at step 2000 of its 2800-step schedule)
( "$PY" tools/train_detector.py --data "$DATA/det" --out "$DATA/ckpt/det1.pt" --steps "$DET_STEPS" --crop 256 \
    --stop-at 2000 --threads "$THREADS" > "$DATA/det_train.log" 2>&1 &&
  "$PY" tools/train_detector.py --data "$DATA/det" --out "$DATA/ckpt/det.pt" --steps "$DET2_STEPS" --crop 256 \
    --init "$DATA/ckpt/det1.pt" --lr 8e-4 --warmup 0.05 --seed 12 --threads "$THREADS" >> "$DATA/det_train.log" 2>&1 &&
  "$PY" tools/train_detector.py --data "$DATA/det7" --out "$DATA/ckpt/det7.pt" --steps "$DET7_STEPS" --crop 256 \
    --init "$DATA/ckpt/det.pt" --lr 6e-4 --warmup 0.05 --seed 14 --threads "$THREADS" >> "$DATA/det_train.log" 2>&1 &&
  "$PY" tools/train_detector.py --data "$DATA/det7" --out "$DATA/ckpt/det13.pt" --steps "$DET13_STEPS" --crop 256 \
    --zoom-in 0.25 --init "$DATA/ckpt/det7.pt" --lr 6e-4 --warmup 0.05 --seed 17 --threads "$THREADS" \
    >> "$DATA/det_train.log" 2>&1 &&
  "$PY" tools/train_detector.py --data "$DATA/det14" --out "$DATA/ckpt/det14.pt" --steps "$DET14_STEPS" --crop 256 \
    --zoom-in 0.25 --init "$DATA/ckpt/det13.pt" --lr 6e-4 --warmup 0.05 --seed 18 --threads "$THREADS" \
    >> "$DATA/det_train.log" 2>&1 &&
  "$PY" tools/train_detector.py --data "$DATA/det16" --out "$DATA/ckpt/det16.pt" --steps "$DET16_STEPS" --crop 256 \
    --zoom-in 0.25 --init "$DATA/ckpt/det14.pt" --lr 6e-4 --warmup 0.05 --seed 20 --threads "$THREADS" \
    >> "$DATA/det_train.log" 2>&1 ) &
det_pid=$!
"$PY" tools/train_recognizer.py --data "$DATA/rec" --out "$DATA/ckpt/rec1.pt" --steps "$REC_STEPS" \
  --threads "$THREADS" > "$DATA/rec_train.log" 2>&1
"$PY" tools/train_recognizer.py --data "$DATA/rec" --out "$DATA/ckpt/rec2.pt" --steps "$REC2_STEPS" \
  --init "$DATA/ckpt/rec1.pt" --lr 1.5e-3 --warmup 0.05 --seed 8 --threads "$THREADS" >> "$DATA/rec_train.log" 2>&1
"$PY" tools/train_recognizer.py --data "$DATA/rec" --out "$DATA/ckpt/rec3.pt" --steps "$REC3_STEPS" \
  --init "$DATA/ckpt/rec2.pt" --lr 1e-3 --warmup 0.05 --seed 9 --threads "$THREADS" >> "$DATA/rec_train.log" 2>&1
wait "$det_pid" || { echo "detector training failed, see $DATA/det_train.log" >&2; exit 1; }
# a recogniser round run alone: data folder, checkpoint, steps, start checkpoint, rate, warm-up, seed
solo_rec() {
  "$PY" tools/train_recognizer.py --data "$DATA/$1" --out "$DATA/ckpt/$2.pt" --steps "$3" --init "$DATA/ckpt/$4.pt" \
    --lr "$5" --warmup "$6" --seed "$7" --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
}
# the boxes the detector in $OUT draws around the real training plates of the scene sources, the
# split sources' training side included, into $DATA/det_boxes_NAME.jsonl
shipped_boxes() {  # NAME
  ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/detector_boxes.py --real "$REAL_DATA" \
    --sources robertlucian_ro openlpr_mixed openimages_plates aryanntated_in chirag_mixed_web \
    --out "$DATA/det_boxes_$1.jsonl"
}
# a round of the second reader on US and Indian plates: fresh plates of the generator as the last
# rounds drew them (shards from ROUND x 100) with Korean service plates, then, on from INIT, the
# generator's North American plates and the real crops of the sources with US and Indian text
# drawn W times as often, REAL_SHARE of every batch real crops, half of the real crops of plates a
# detector found cut at its boxes in BOXES (default the detector's with its grey square); into
# $DATA/ckpt/recROUND.pt
us_round() {  # ROUND INIT STEPS REAL_SHARE W [BOXES]
  "$PY" tools/gen_data.py rec "$DATA/rec$1" --first "${1}00" --shards 24 --per-shard 4000 --seed "$1" \
    --more-formats --vanity-words --word-glyphs --us-layouts --workers "$WORKERS"
  "$PY" tools/gen_data.py rec "$DATA/rec$1" --family korea_service --first "${1}90" --shards 1 --per-shard 3000 \
    --seed "$1" --workers "$WORKERS"
  "$PY" tools/train_recognizer.py --data "$DATA/rec$1" --out "$DATA/ckpt/rec$1.pt" --steps "$3" \
    --init "$2" --real "$REAL_DATA" --sources openlpr_crops openlpr_mixed robertlucian_ro \
    openimages_plates lprnet_ccpd_cn aryanntated_in chirag_mixed_web openimages_lp2_crops --real-share "$4" \
    --source-weight aryanntated_in "$5" --source-weight chirag_mixed_web "$5" --source-weight openimages_lp2_crops "$5" \
    --det-boxes "${6:-$DATA/det_boxes_canvas.jsonl}" --det-share 0.5 --det-jitter spread --keep-fit-out \
    --label-smoothing 0 --family-weight na "$5" --lr 5e-5 --warmup 0.05 --seed "$1" --threads "$THREADS" \
    >> "$DATA/rec_train.log" 2>&1
}
# two readers joined (checkpoints FIRST and SECOND, the detector boxes BOXES) into $DATA/ckpt/NAME.pt;
# see where the first pair is joined below
join_readers() {  # FIRST SECOND NAME BOXES
  "$PY" tools/ensemble_recognizer.py --members "$1" "$2" \
    --second-t 1.0 1.1 1.2 1.3 1.4 1.5 1.6 --synthetic "$DATA/rec79cal/rec_9979.npz" \
    --target 0.98 --out "$DATA/ckpt/$3.pt" --real "$REAL_DATA" --det-boxes "$4" \
    --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
}
# the Korean service syllables' class rows of the joined reader $DATA/ckpt/NAME.pt learnt, into
# $DATA/ckpt/NAME_voc.pt; see where the first pair's are learnt below
learn_service_rows() {  # NAME BOXES
  "$PY" tools/grow_vocab.py --rec "$DATA/ckpt/$1.pt" --out "$DATA/ckpt/$1_voc.pt" \
    --synthetic "$DATA/voc80/rec_8000.npz" "$DATA/voc80/rec_8001.npz" "$DATA/voc82/rec_8200.npz" "$DATA/voc82/rec_8201.npz" \
    --real "$REAL_DATA" --det-boxes "$2" --check "$DATA/voc81/rec_8100.npz" \
    --compare "$DATA/rec79cal/rec_9979.npz" --shifts 0 0.5 1 1.5 2 2.5 3 3.5 4 --max-changes 3 --min-check 0.5 \
    --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
}
solo_rec rec rec4 "$REC4_STEPS" rec3 8e-4 0.05 11
solo_rec rec rec5 "$REC5_STEPS" rec4 1e-3 0.05 10
solo_rec rec rec "$REC6_STEPS" rec5 5e-4 0.05 12
solo_rec rec rec7 "$REC7_STEPS" rec 1e-3 0.03 13
solo_rec rec12 rec12 "$REC12_STEPS" rec7 1e-3 0.03 15
solo_rec rec13 rec13 "$REC13_STEPS" rec12 1e-3 0.03 16
solo_rec rec14 rec14 "$REC14_STEPS" rec13 5e-4 0.03 17
solo_rec rec15 rec15 "$REC15_STEPS" rec14 4e-4 0.03 19
solo_rec rec16 rec16 "$REC16_STEPS" rec15 3e-4 0.03 21
grep "val exact" "$DATA/rec_train.log" | tail -n 1

echo "== recogniser round on real and synthetic data together"
# half of every batch is real crops (jittered margins, photo-like augmentation), half fresh
# synthetic; a tenth of the real training plates is held out as a final check
# (tools/realdata.py). The round saves its full state every few minutes: after an
# interruption, rerun the same command with --resume (see tools/TRAINING_STATE.md).
"$PY" tools/train_recognizer.py --data "$DATA/rec23" --out "$DATA/ckpt/rec23.pt" --steps "$REC23_STEPS" \
  --init "$DATA/ckpt/rec16.pt" --real "$REAL_DATA" --real-share 0.5 --lr 3e-4 --warmup 0.05 --seed 23 \
  --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1

echo "== detector rounds on real and synthetic scenes together"
# half real scenes (small unboxed plate-like places left out of the background loss), half
# synthetic; the second round adds a plain background term for high-scoring cells away from
# every plate, which lamps, grilles and badges otherwise keep just above the threshold
"$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det23.pt" --steps "$DET23_STEPS" \
  --init "$DATA/ckpt/det16.pt" --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 --lr 4e-4 \
  --warmup 0.05 --seed 23 --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det26.pt" --steps "$DET26_STEPS" \
  --init "$DATA/ckpt/det23.pt" --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 --lr 2e-4 \
  --warmup 0.05 --seed 26 --stray-weight 0.1 --stray-floor 0.1 --threads "$SOLO_THREADS" \
  >> "$DATA/det_train.log" 2>&1

echo "== detector calibration"
# the highest threshold that keeps all but 1 % of the plates found on the real training scenes
# becomes the default threshold's score (a shift of the heat-map logit, carried to the export)
"$PY" tools/calibrate_detector.py --det "$DATA/ckpt/det26.pt" --out "$DATA/ckpt/det26_cal.pt" --real "$REAL_DATA" \
  --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1

echo "== detector boxes around the real training plates"
# the reader learns plates cut where detectors cut them. Two more detector rounds with fewer
# stray boxes (a stronger stray term; no small unboxed place left out of the background loss)
# give it the cuts of detectors other than the shipped one; each is calibrated like it.
"$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det29.pt" --steps "$DET29_STEPS" \
  --init "$DATA/ckpt/det26_cal.pt" --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 --lr 1.5e-4 \
  --warmup 0.05 --seed 29 --stray-weight 0.2 --stray-floor 0.1 --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det30.pt" --steps "$DET30_STEPS" \
  --init "$DATA/ckpt/det26_cal.pt" --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 --lr 1.5e-4 \
  --warmup 0.05 --seed 30 --stray-weight 0.1 --stray-floor 0.1 --unboxed-width 0 --threads "$SOLO_THREADS" \
  >> "$DATA/det_train.log" 2>&1
# the shipped detector: half the first real-data detector, half det30 (five times fewer strays,
# but it cuts plates where the reader has not learnt them)
"$PY" tools/mix_detectors.py --a "$DATA/ckpt/det26.pt" --b "$DATA/ckpt/det30.pt" --out "$DATA/ckpt/detmix.pt"
for d in det29 det30 detmix; do
  "$PY" tools/calibrate_detector.py --det "$DATA/ckpt/$d.pt" --out "$DATA/ckpt/${d}_cal.pt" --real "$REAL_DATA" \
    --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
done
# the engine runs each detector alone (default threshold, both sizes) on the training scenes
"$PY" tools/export_models.py --det "$DATA/ckpt/det26_cal.pt" --rec "$DATA/ckpt/rec23.pt" --out "$DATA/boxes_det26" \
  --real "$REAL_DATA"
for d in det29 det30 detmix; do
  mkdir -p "$DATA/boxes_$d"
  cp "$DATA"/boxes_det26/recognizer_* "$DATA/boxes_$d/"
  "$PY" tools/export_models.py --det "$DATA/ckpt/${d}_cal.pt" --out "$DATA/boxes_$d"
done
for d in det26 det29 det30 detmix; do
  ZENTROVA_ANPR_MODEL_DIR="$PWD/$DATA/boxes_$d" "$ENGINE_PY" tools/detector_boxes.py --real "$REAL_DATA" \
    --out "$DATA/det_boxes_$d.jsonl"
done
cat "$DATA/det_boxes_det26.jsonl" "$DATA/det_boxes_det29.jsonl" > "$DATA/det_boxes_two.jsonl"
cat "$DATA/det_boxes_det26.jsonl" "$DATA/det_boxes_det30.jsonl" "$DATA/det_boxes_det29.jsonl" > "$DATA/det_boxes_three.jsonl"
# the reader's last round learns the shipped detector's cuts too
cat "$DATA/det_boxes_three.jsonl" "$DATA/det_boxes_detmix.jsonl" > "$DATA/det_boxes_four.jsonl"

echo "== recogniser rounds on detector cuts, with a fitted confidence"
# a second tenth of the real training plates (the fit tenth) stays out of these rounds; the
# temperature of the reader's logits is fitted on it. Half of the real crops of plates a
# detector found are cut at one of its boxes; the last round moves those cuts by as much as
# one plate's boxes vary between detectors and sizes, and trains without label smoothing.
"$PY" tools/train_recognizer.py --data "$DATA/rec23" --out "$DATA/ckpt/rec27.pt" --steps "$REC27_STEPS" \
  --init "$DATA/ckpt/rec16.pt" --real "$REAL_DATA" --real-share 0.5 --det-boxes "$DATA/det_boxes_two.jsonl" \
  --det-share 0.5 --keep-fit-out --lr 3e-4 --warmup 0.05 --seed 27 --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
"$PY" tools/train_recognizer.py --data "$DATA/rec23" --out "$DATA/ckpt/rec28.pt" --steps "$REC28_STEPS" \
  --init "$DATA/ckpt/rec27.pt" --real "$REAL_DATA" --real-share 0.5 --det-boxes "$DATA/det_boxes_two.jsonl" \
  --det-share 0.5 --keep-fit-out --label-smoothing 0 --lr 1e-4 --warmup 0.05 --seed 28 --threads "$SOLO_THREADS" \
  >> "$DATA/rec_train.log" 2>&1
# the last round draws a smaller real share (0.35): the real training sources hold no plate of
# some formats the synthetic plates teach
"$PY" tools/train_recognizer.py --data "$DATA/rec23" --out "$DATA/ckpt/rec33.pt" --steps "$REC33_STEPS" \
  --init "$DATA/ckpt/rec28.pt" --real "$REAL_DATA" --real-share 0.35 --det-boxes "$DATA/det_boxes_three.jsonl" \
  --det-share 0.5 --det-jitter spread --keep-fit-out --label-smoothing 0 --lr 1e-4 --warmup 0.05 --seed 33 \
  --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
# and a short one at a lower rate on the cuts of the shipped (mixed) detector too
"$PY" tools/train_recognizer.py --data "$DATA/rec23" --out "$DATA/ckpt/rec34.pt" --steps "$REC34_STEPS" \
  --init "$DATA/ckpt/rec33.pt" --real "$REAL_DATA" --real-share 0.35 --det-boxes "$DATA/det_boxes_four.jsonl" \
  --det-share 0.5 --det-jitter spread --keep-fit-out --label-smoothing 0 --lr 5e-5 --warmup 0.05 --seed 34 \
  --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
# the rounds on real plates forget part of what the synthetic-only reader knew: the weights are
# mixed back towards it (the share chosen on the fit tenth and the held-out synthetic shard)
"$PY" tools/interpolate_recognizer.py --start "$DATA/ckpt/rec16.pt" --tuned "$DATA/ckpt/rec34.pt" \
  --out "$DATA/ckpt/mix34.pt" --data "$DATA/rec23" --real "$REAL_DATA" --det-boxes "$DATA/det_boxes_four.jsonl" \
  --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
# the smallest temperature (1 to 3) at which the fit tenth's readings with ocr_conf >= 50 are
# exact at least 97 % of the time
"$PY" tools/fit_confidence.py --wide --target 0.97 --rec "$DATA/ckpt/mix34.pt" --out "$DATA/ckpt/mix34_fit.pt" \
  --real "$REAL_DATA" --det-boxes "$DATA/det_boxes_four.jsonl" >> "$DATA/rec_train.log" 2>&1

echo "== export of the reader"
# the int8 recogniser's matrix products are chosen on the crops of the real training sources,
# cut at their labelled boxes and at the detectors' boxes; int8 agrees about half a point less
# often on plates the reader never saw, so the floor there is 99.65 %
"$PY" tools/export_models.py --det "$DATA/ckpt/detmix_cal.pt" --rec "$DATA/ckpt/mix34_fit.pt" --out "$OUT" \
  --real "$REAL_DATA" --det-boxes "$DATA/det_boxes_four.jsonl" --int8-floor 0.9965

echo "== detector round with the context stage"
# the boxes the pipeline so far draws on the real training scenes away from every labelled
# plate: those of two sources read at ocr_conf 0 are taught as background (in the dash-cam
# frames too many of them are plates nobody boxed)
ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/stray_boxes.py --real "$REAL_DATA" --out "$DATA/strays_ship.jsonl"
# a stride-64 stage grown on the mixed detector, so a centre cell sees close-up plates whole at
# 640; 640-pixel close-ups on a quarter of the images; its boxes kept near the mixed detector's,
# where the reader learnt to read them
"$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det51.pt" --steps "$DET51_STEPS" \
  --init "$DATA/ckpt/detmix_cal.pt" --context --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 \
  --zoom-size 640 --lr 1e-4 --warmup 0.05 --seed 51 --stray-weight 0.1 --stray-floor 0.1 \
  --box-teacher "$DATA/ckpt/detmix_cal.pt" --box-teacher-weight 2 --negatives "$DATA/strays_ship.jsonl" \
  --negative-sources openlpr_mixed openimages_plates --negative-max-conf 1 --negative-weight 0.3 \
  --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/calibrate_detector.py --det "$DATA/ckpt/det51.pt" --out "$DATA/ckpt/det51_cal.pt" --real "$REAL_DATA" \
  --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
# the 640 network reads its input as it is and averaged over 2 x 2 pixels; the full-size rows'
# threshold is chosen on the training scenes
"$PY" tools/detector_scales.py --det "$DATA/ckpt/det51_cal.pt" --out "$DATA/ckpt/det51_two.pt" --real "$REAL_DATA" \
  --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/export_models.py --det "$DATA/ckpt/det51_two.pt" --out "$OUT"

echo "== a second reader from a synthetic-only start, joined with the first"
# the boxes the shipped detector draws around the real training plates
ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/detector_boxes.py --real "$REAL_DATA" \
  --out "$DATA/det_boxes_det51.jsonl"
cat "$DATA/det_boxes_detmix.jsonl" "$DATA/det_boxes_det51.jsonl" > "$DATA/det_boxes_last2.jsonl"
# the synthetic-only reader trained further on plates of the generator as it is now (wide gaps, dashes,
# seals, state names and slogans between and around the groups), which teach it not to read a
# character twice across a gap
mkdir -p "$DATA/rec69" "$DATA/rec71"
for f in "$DATA"/rec23/rec_*.npz; do ln -sf "../rec23/$(basename "$f")" "$DATA/rec69/"; done
"$PY" tools/gen_data.py rec "$DATA/rec69" --first 9900 --shards 16 --per-shard 4000 --seed 69 --workers "$WORKERS"
for f in "$DATA"/rec69/rec_*.npz; do ln -sf "$(readlink -f "$f")" "$DATA/rec71/"; done
"$PY" tools/gen_data.py rec "$DATA/rec71" --first 9920 --shards 32 --per-shard 4000 --seed 71 --workers "$WORKERS"
solo_rec rec69 rec69 "$REC69_STEPS" rec16 3e-4 0.03 69
solo_rec rec71 rec71 "$REC71_STEPS" rec69 3e-4 0.03 71
# then four rounds on real and synthetic plates as the first reader's last one, the fit tenth
# left out; no mix with the synthetic-only start this time, the joining below takes its place
prev=rec71
for r in "72:$REC72_STEPS" "73:$REC73_STEPS" "74:$REC74_STEPS" "75:$REC75_STEPS"; do
  n=${r%%:*}
  "$PY" tools/train_recognizer.py --data "$DATA/rec71" --out "$DATA/ckpt/rec$n.pt" --steps "${r#*:}" \
    --init "$DATA/ckpt/$prev.pt" --real "$REAL_DATA" --real-share 0.35 --det-boxes "$DATA/det_boxes_last2.jsonl" \
    --det-share 0.5 --det-jitter spread --keep-fit-out --label-smoothing 0 --lr 1e-4 --warmup 0.05 --seed "$n" \
    --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
  prev=rec$n
done
# then two short rounds at a low rate on plates of the generator's wider North American and
# Argentine formats, whose vanity plates spell words (every letter, O and I among them); in the
# second, most vanity plates draw O and 0, or I and 1, in one shape, as many serial faces do
"$PY" tools/gen_data.py rec "$DATA/rec87" --first 9870 --shards 32 --per-shard 4000 --seed 87 \
  --more-formats --vanity-words --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec90" --first 9900 --shards 32 --per-shard 4000 --seed 90 \
  --more-formats --vanity-words --word-glyphs --workers "$WORKERS"
for r in "87:rec75:$REC87_STEPS" "90:rec87:$REC90_STEPS"; do
  n=${r%%:*}; rest=${r#*:}
  "$PY" tools/train_recognizer.py --data "$DATA/rec$n" --out "$DATA/ckpt/rec$n.pt" --steps "${rest#*:}" \
    --init "$DATA/ckpt/${rest%%:*}.pt" --real "$REAL_DATA" --real-share 0.35 --det-boxes "$DATA/det_boxes_det51.jsonl" \
    --det-share 0.5 --det-jitter spread --keep-fit-out --label-smoothing 0 --lr 5e-5 --warmup 0.05 --seed "$n" \
    --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
done
# the shipped reader: the two readers' log-probabilities averaged, each divided by its own
# temperature first (the two lines get different plates wrong). The second one's vote and the
# joined temperature are chosen on the fit tenth and on synthetic plates no reader trained on:
# the real sources lack some kinds of plates, and a confidence fitted without them is too sure
# on such plates
"$PY" tools/gen_data.py rec "$DATA/rec79cal" --first 9979 --shards 1 --per-shard 1000 --seed 79 --workers "$WORKERS"
join_readers "$DATA/ckpt/mix34_fit.pt" "$DATA/ckpt/rec90.pt" joined "$DATA/det_boxes_det51.jsonl"
# the syllables of Korean service plates (armed services, diplomatic and consular cars) came
# into the vocabulary after the readers were trained: only their class rows are learnt, from
# service plates and ordinary ones (Korean and Chinese plates most of all, whose syllables and
# first characters they could be taken for), then lowered until they leave the other readings be
"$PY" tools/gen_data.py rec "$DATA/voc80" --family korea_service --first 8000 --shards 1 --per-shard 3000 --seed 80 \
  --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/voc80" --first 8001 --shards 1 --per-shard 3000 --seed 80 --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/voc81" --family korea_service --first 8100 --shards 1 --per-shard 500 --seed 81 \
  --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/voc82" --family korea --first 8200 --shards 1 --per-shard 3000 --seed 82 \
  --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/voc82" --family china --first 8201 --shards 1 --per-shard 1500 --seed 82 \
  --workers "$WORKERS"
learn_service_rows joined "$DATA/det_boxes_det51.jsonl"
# two readers hold twice the matrix products, each of which may flip a reading in int8, so the
# floor is stricter than for one reader
"$PY" tools/export_models.py --rec "$DATA/ckpt/joined_voc.pt" --out "$OUT" --real "$REAL_DATA" \
  --det-boxes "$DATA/det_boxes_det51.jsonl" --int8-floor 0.998
# the temperatures above were chosen for precision at ocr_conf >= 50, which leaves right readings
# at 30 to 70: each step's temperature is fitted again, in both files, so that a confidence of c
# is right about c % of the time, on training-side plates no round saw (the engine cuts them)
ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/calibrate_reader.py --models "$OUT" --real "$REAL_DATA" \
  --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1

# == detector round on close-ups: NOT SHIPPED (tools/TRAINING_STATE.md). Photos that one plate
# fills (the training crops shown whole, training-scene plates cut with a margin of up to 40 % of
# their width, three in ten of them cut at the plate's own edges), four at 320 in every batch
# beside the ordinary scenes (the 640 network sees the photo at 320 in its coarse rows), with the
# stray terms, the strays of the pipeline so far taught as background, and its boxes kept near the
# previous detector's. Shown at 640 too (det58), the close-ups made the 640 network fire on large
# plate-like parts of ordinary photos; at 320 only, its fine rows still draw more strays on the
# training scenes, so it is mixed half and half with the previous detector and its fine rows held
# to that one's strays there.
# ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/stray_boxes.py --real "$REAL_DATA" --out "$DATA/strays_det51.jsonl"
# "$PY" tools/train_detector.py --data "$DATA/det23" --out "$DATA/ckpt/det59.pt" --steps "$DET59_STEPS" \
#   --init "$DATA/ckpt/det51_two.pt" --context --real "$REAL_DATA" --real-share 0.5 --crop 256 --zoom-in 0.25 \
#   --closeups 4 --closeup-sizes 320 --closeup-tight 0.3 --lr 1.5e-4 --warmup 0.05 --seed 59 --stray-weight 0.1 \
#   --stray-floor 0.1 --box-teacher "$DATA/ckpt/det51_two.pt" --box-teacher-weight 2 \
#   --negatives "$DATA/strays_det51.jsonl" --negative-sources openlpr_mixed openimages_plates --negative-max-conf 1 \
#   --negative-weight 0.3 --threads "$THREADS" >> "$DATA/det_train.log" 2>&1
# "$PY" tools/mix_detectors.py --a "$DATA/ckpt/det51_two.pt" --b "$DATA/ckpt/det59.pt" --out "$DATA/ckpt/det59mix.pt"
# "$PY" tools/calibrate_detector.py --det "$DATA/ckpt/det59mix.pt" --out "$DATA/ckpt/det59mix_cal.pt" \
#   --real "$REAL_DATA" --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
# "$PY" tools/detector_scales.py --det "$DATA/ckpt/det59mix_cal.pt" --out "$DATA/ckpt/det59mix_two.pt" \
#   --real "$REAL_DATA" --max-strays 0.40 --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
# "$PY" tools/export_models.py --det "$DATA/ckpt/det59mix_two.pt" --out "$OUT"

echo "== the second reader on US and Indian plates"
# the boxes the shipped detector draws around the real training plates, the photos of the sources
# split by photo (their training side) included
shipped_boxes ship
# fresh plates whose North American ones vary as US plates do (state name above or below,
# narrow faces, small stacked characters, groups pressed together), and Korean service plates
"$PY" tools/gen_data.py rec "$DATA/rec101" --first 10100 --shards 24 --per-shard 4000 --seed 101 \
  --more-formats --vanity-words --word-glyphs --us-layouts --workers "$WORKERS"
"$PY" tools/gen_data.py rec "$DATA/rec101" --family korea_service --first 10190 --shards 1 --per-shard 3000 \
  --seed 101 --workers "$WORKERS"
# the second reader on the real crops of every training source, the training side of the split
# ones (the first real US and Indian text) included; their fit tenth stays out as the older
# sources' does
"$PY" tools/train_recognizer.py --data "$DATA/rec101" --out "$DATA/ckpt/rec101.pt" --steps "$REC101_STEPS" \
  --init "$DATA/ckpt/rec90.pt" --real "$REAL_DATA" --sources openlpr_crops openlpr_mixed robertlucian_ro \
  openimages_plates lprnet_ccpd_cn aryanntated_in chirag_mixed_web openimages_lp2_crops --real-share 0.35 \
  --det-boxes "$DATA/det_boxes_ship.jsonl" --det-share 0.5 --det-jitter spread --keep-fit-out \
  --label-smoothing 0 --lr 1e-4 --warmup 0.05 --seed 101 --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1
# and on from there, the Korean families drawn twice as often (no real Korean plate is in the
# training sources, and the first round forgot some), at half the rate
"$PY" tools/train_recognizer.py --data "$DATA/rec101" --out "$DATA/ckpt/rec102.pt" --steps "$REC102_STEPS" \
  --init "$DATA/ckpt/rec101.pt" --real "$REAL_DATA" --sources openlpr_crops openlpr_mixed robertlucian_ro \
  openimages_plates lprnet_ccpd_cn aryanntated_in chirag_mixed_web openimages_lp2_crops --real-share 0.35 \
  --det-boxes "$DATA/det_boxes_ship.jsonl" --det-share 0.5 --det-jitter spread --keep-fit-out \
  --label-smoothing 0 --family-weight korea 2 --lr 5e-5 --warmup 0.05 --seed 102 --threads "$SOLO_THREADS" \
  >> "$DATA/rec_train.log" 2>&1
# joined with the first reader as it ships (its temperature). The service syllables' rows are
# learnt again for both members, as for the first pair: the second reader's rounds draw too few
# service plates to lift its rows from the floor, and the joined reader would read none of them.
# This pair is not exported: the round below starts from its second reader and takes its place
# (its first member, joined_us_voc.pt#0, is the one that ships)
join_readers "$DATA/ckpt/joined_voc.pt#0" "$DATA/ckpt/rec102.pt" joined_us "$DATA/det_boxes_ship.jsonl"
learn_service_rows joined_us "$DATA/det_boxes_ship.jsonl"
# int8 will quantise the products the first pair's int8 file quantises
cp "$OUT/recognizer_int8.onnx" "$DATA/recognizer_int8_first_pair.onnx"

echo "== the detector's view of a photo shrunk into a grey square"
# a photo that one plate fills is stretched to the square input and the full-size views cut their
# boxes into the plate; both networks also read it shrunk into a grey square, whose size and
# threshold are chosen on the training close-ups and scenes (the readers above learnt the cuts of
# the detector without it, so it comes last)
"$PY" tools/detector_canvas.py --det "$DATA/ckpt/det51_two.pt" --out "$DATA/ckpt/det51_canvas.pt" \
  --real "$REAL_DATA" --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/export_models.py --det "$DATA/ckpt/det51_canvas.pt" --out "$OUT"

echo "== the second reader once more, US and Indian plates drawn more often"
# the boxes the shipped detector, grey square included, draws around the real training plates
shipped_boxes canvas
# on from the second reader, the generator's North American plates and the real crops of the
# sources with US and Indian text drawn twice as often, a little more real crops in each batch
us_round 103 "$DATA/ckpt/rec102.pt" "$REC103_STEPS" 0.4 2
# joined with the first reader as it ships, its service rows learnt again as for rec102; not
# exported: the last round below starts from this second reader and takes its place
join_readers "$DATA/ckpt/joined_us_voc.pt#0" "$DATA/ckpt/rec103.pt" joined_103 "$DATA/det_boxes_canvas.jsonl"
learn_service_rows joined_103 "$DATA/det_boxes_canvas.jsonl"

echo "== the 640 network's fine rows held to the strays of the 320 network"
# with the grey square in place, the fine rows' threshold chosen again on the training scenes of
# every scene source: the most plates found with no more than 0.02 strays per scene over the 320
# network on the same scenes (the fine rows bring most of the 640 network's strays)
"$PY" tools/detector_scales.py --det "$DATA/ckpt/det51_canvas.pt" --out "$DATA/ckpt/det51_ship.pt" \
  --real "$REAL_DATA" --sources robertlucian_ro openlpr_mixed openimages_plates aryanntated_in chirag_mixed_web \
  --max-added-strays 0.02 --threads "$SOLO_THREADS" >> "$DATA/det_train.log" 2>&1
"$PY" tools/export_models.py --det "$DATA/ckpt/det51_ship.pt" --out "$OUT"

echo "== the second reader a last time, US and Indian plates drawn three times as often"
# on from rec103, those plates and crops three times as often, more real crops in each batch
us_round 104 "$DATA/ckpt/rec103.pt" "$REC104_STEPS" 0.45 3
# joined with the first reader as it ships, its service rows learnt again, exported: the give-way
# ratio below is chosen with this reader reading (the round after it takes its place)
join_readers "$DATA/ckpt/joined_us_voc.pt#0" "$DATA/ckpt/rec104.pt" joined_104 "$DATA/det_boxes_canvas.jsonl"
learn_service_rows joined_104 "$DATA/det_boxes_canvas.jsonl"
"$PY" tools/export_models.py --rec "$DATA/ckpt/joined_104_voc.pt" --out "$OUT" --real "$REAL_DATA" \
  --det-boxes "$DATA/det_boxes_canvas.jsonl" --int8-floor 0.998 --int8-like "$DATA/recognizer_int8_first_pair.onnx"

echo "== the grey square's box kept whole on photos that one plate fills"
# on such a photo the view at the network's own size (the half-size reading at 640) often boxes
# the plate too, cut into it at its top and bottom; when that box covers more of the grey
# square's box than the give-way rule allows, it stays and often wins the suppression. The ratio
# is chosen on the training close-ups read through the engine (the smallest whose exact reads at
# 320 and 640 together come within 5 plates of the best), then set and exported. It changes the
# boxes of about one training scene in 250; the reader's confidence is fitted on them after the
# last reader round below.
ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/closeup_giveway.py --models "$OUT" --real "$REAL_DATA" \
  --out "$DATA/giveway.json" >> "$DATA/det_train.log" 2>&1
"$PY" tools/detector_canvas.py --det "$DATA/ckpt/det51_ship.pt" --out "$DATA/ckpt/det51_giveway.pt" --keep-view \
  --inner-ratio "$("$PY" -c 'import json, sys; print(json.load(open(sys.argv[1]))["ratio"])' "$DATA/giveway.json")" \
  >> "$DATA/det_train.log" 2>&1
"$PY" tools/export_models.py --det "$DATA/ckpt/det51_giveway.pt" --out "$OUT"

echo "== the second reader one round further, on the cuts of the detector as it ships"
# the boxes the shipped detector (its fine rows' threshold and give-way ratio above included)
# draws around the real training plates
shipped_boxes giveway
# on from rec104 with its recipe (US and Indian plates three times as often, real share 0.45),
# fresh shards; joined with the first reader as it ships, its service rows learnt again, exported
# (the int8 products of the pairs before it flip more readings of this one than the floor allows,
# 99.76 % agreement on the training crops: they are chosen again)
us_round 105 "$DATA/ckpt/rec104.pt" "$REC105_STEPS" 0.45 3 "$DATA/det_boxes_giveway.jsonl"
join_readers "$DATA/ckpt/joined_us_voc.pt#0" "$DATA/ckpt/rec105.pt" joined_105 "$DATA/det_boxes_giveway.jsonl"
learn_service_rows joined_105 "$DATA/det_boxes_giveway.jsonl"
"$PY" tools/export_models.py --rec "$DATA/ckpt/joined_105_voc.pt" --out "$OUT" --real "$REAL_DATA" \
  --det-boxes "$DATA/det_boxes_giveway.jsonl" --int8-floor 0.998
# the confidence last, on the cuts of the detector as it ships and, as the split sources' training
# side is trained on, on the fit tenth only, with one temperature (per-step ones fitted on so few
# plates do no better on the other half); the temperatures change no reading
ZENTROVA_ANPR_MODEL_DIR="$PWD/$OUT" "$ENGINE_PY" tools/calibrate_reader.py --models "$OUT" --real "$REAL_DATA" \
  --fit-tenth-only --one --threads "$SOLO_THREADS" >> "$DATA/rec_train.log" 2>&1

echo "== sample scene"
"$PY" tools/make_sample.py --models "$OUT" --out samples/sample_scene.jpg

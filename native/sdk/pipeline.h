#pragma once
// The pipeline behind the SDK entry points: one detector run on the whole image, a cut-out per
// plate box (a view into the caller's array), one recogniser call per plate (or one call with
// every cut-out for a batch recogniser), the plate records with their stage timings, and the
// optional vehicle-attribute enrichment.

#include <pybind11/pybind11.h>

namespace zv::sdk {

namespace pyb = pybind11;

// Box of a detector record: its `bbox`, or `box` when the record has no `bbox`.
pyb::object get_box(const pyb::handle& record);

// A recogniser whose class name holds "v14" (any case) reads a list of cut-outs per call.
bool is_batch_recogniser(const pyb::handle& recogniser);

// Rows y1:y2 and columns x1:x2 of `img`, with NumPy's slicing rules. For a plain ndarray the
// view is made here, sharing the image's memory; other objects are sliced through their own
// item access. `empty` is set when the cut-out holds no element.
pyb::object cut_out(const pyb::handle& img, bool img_is_ndarray, const pyb::handle& x1,
                    const pyb::handle& y1, const pyb::handle& x2, const pyb::handle& y2,
                    bool& empty);

// Refuses an image that no stage can read, before any model runs: None or another object than
// a NumPy array (TypeError); an empty array, values other than uint8, or a shape other than
// height x width x 3 (ValueError, naming what is expected). `whole_image_read` also admits a
// grey (height x width) and a 4-channel array, which the whole-image read converts to colour.
void check_image(const pyb::handle& img, bool whole_image_read);

// The whole run: the answer dict `results`, `ltrb_proc_sec`, `ocr_proc_sec` (then what the
// enrichment adds). Either model may be None.
pyb::dict run_pipeline(const pyb::object& detector, const pyb::object& recogniser,
                       const pyb::object& img, const pyb::object& mmc);

// Sends the image and the records' boxes (as fractions) to `client.enrich`, merges the reply
// items into the records by position and copies the usage figures into `output`. Never raises
// for an ordinary failure: its text goes into output["mmc_error"].
void enrich_mmc(const pyb::object& client, const pyb::object& img, const pyb::object& results,
                const pyb::object& output);

}  // namespace zv::sdk

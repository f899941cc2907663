// The power-cut model of the test kit's file seam: what a card or flash may
// hold when power returns after a cut.
#pragma once

#include "base/types.h"

// From now on, remembers for every file under `root` (an absolute path) the
// length made durable by its last fsync, and for every directory entry made,
// renamed or removed there whether a fsync of its directory followed. 0 or -1.
INT_T fio_power_model_start(const CHAR_T* root);
// After a sticky cut (and once the services stopped): rewrites the tree as a
// card may be found when power returns. A file's tail beyond its durable
// length is kept, cut at a random byte, or zero-filled to its written length;
// each entry change no directory fsync covered is kept or undone. The seed
// decides every choice. Ends the model; the number of entry changes undone
// and tails changed, or -1 when no model ran.
INT_T fio_power_cut_apply(UINT_T seed);
// The same, but every entry change no directory fsync covered is undone (the
// worst a card may do); file tails as the seed decides.
INT_T fio_power_cut_apply_losing_entries(UINT_T seed);
// The length a fsync made durable of a file the model follows, or -1: a
// test cuts the tail beyond it as it likes (a write landed sector by sector).
long fio_power_durable_length(const CHAR_T* path);
// Ends the model without touching the tree.
VOID_T fio_power_model_stop(VOID_T);

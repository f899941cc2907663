// The fault seam's side of the power-cut model (fio_power_cut.cpp): every
// file call is told here, so the model knows what a fsync made durable. Not
// for tests; they use fio_power_cut.h.
#pragma once

#include "base/fileio/file_io_seam.h"

namespace fio_pc
{

// True while a model runs (a cheap check before the calls below).
bool active();
// Before a call the seam let run: notes in call->note what an undo needs
// (whether an opened file existed, a link to what a rename or unlink takes away).
void before(FIO_CALL_S* call);
// After a call that changed the medium.
void after(const FIO_CALL_S* call);

} // namespace fio_pc

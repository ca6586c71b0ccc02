// The pool's one internal operation besides the exported ones.
#pragma once

// Frees the pool without stopping or joining its threads and without tearing
// down its locks and conditions, and clears `pool`: for the child of a fork(),
// which has none of the pool's threads. Queued tasks are dropped.
void poolAbandon();

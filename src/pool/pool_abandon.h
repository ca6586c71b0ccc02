// SPDX-License-Identifier: BSD-2-Clause
// The pool's one internal operation besides the exported ones.
#pragma once

// Forgets the pool without stopping or joining its threads, tearing down its
// locks and conditions or freeing it, and clears `pool`: for the child of a
// fork(), which has none of the pool's threads. Queued tasks are dropped.
void poolAbandon();

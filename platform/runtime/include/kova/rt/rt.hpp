// Everything of the runtime layer. See each header for its part of the API.
#pragma once

#include "kova/rt/broadcast.hpp"
#include "kova/rt/core.hpp"
#include "kova/rt/mpsc.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/rwlock.hpp"
#include "kova/rt/select.hpp"
#include "kova/rt/sync.hpp"
#include "kova/rt/time.hpp"
#include "kova/rt/watch.hpp"

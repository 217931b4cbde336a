#pragma once
// Forwarding header for code written before the storage layer had its own
// folder. New code includes the headers of app/storage/ directly: value.h,
// errors.h, table.h, pool.h, engine.h (SessionLocal), unit_of_work.h and
// inspection.h.

#include "app/storage/engine.h"
#include "app/storage/errors.h"
#include "app/storage/inspection.h"
#include "app/storage/table.h"
#include "app/storage/unit_of_work.h"
#include "app/storage/value.h"

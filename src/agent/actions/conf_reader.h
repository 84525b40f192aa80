// conf.json holds the token and the equipment's broker login: root and the person at the screen
// (whose tray and consent dialog read it) may read it, nobody else.
#pragma once

#include <sys/types.h>

#include "active_seat.h"
#include "result.h"

namespace ombrix {

// Asks who is at the screen (production: ActiveSeatUser) and lets that user alone read conf.json
// besides root; root alone while nobody is (or the user is not in the user database). Calls are
// serialised, so the last lookup is the one in force. A change of reader is logged, and so is a
// failure.
void UpdateConfReader(const SeatUserLookup& seat_user);

}  // namespace ombrix

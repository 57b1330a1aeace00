// Colours travel through the whole system as $00BBGGRR values; this is the one place
// where they become Qt colours and back.
#pragma once

#include <QColor>
#include <cstdint>

#include "uLogColors.h"

// The top byte is ignored: only the three colour bytes count.
QColor ColorFromBgr(int32_t bgr);
int32_t BgrFromColor(const QColor& color);

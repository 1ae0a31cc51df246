#pragma once

#include <cstdint>

// USB vendor ID of the maker's devices.
constexpr uint16_t aMORVELLAN_USB_VENDOR_ID = 0x2D5A;

// The product name of a model number; "Unknown" for numbers without a product.
// Never null; the text is constant.
const char* aDefs_GetModelName(int model);

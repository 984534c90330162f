// The link may include the device below it.
#pragma once

#include "usbdev/device.h"

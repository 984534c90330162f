// What the kernel may ask of an attached device, and what the bus answers itself. The device's
// descriptors are the ones the bus read and checked before the attach (descriptor_read.h): every
// GET_DESCRIPTOR is answered from them, so a device cannot show the kernel something else later.
// Passed on: standard requests of the device, its accepted interfaces and endpoints; class requests
// of the accepted interfaces and endpoints; transfers to the accepted endpoints of their own type
// and direction. Anything else (vendor requests, SET_DESCRIPTOR, another endpoint, a bulk
// transfer) is answered with a stall and never reaches the device; a descriptor request reaches it
// only to be seen, its answer dropped. A record and free functions: no I/O.
#pragma once

#include <cstdint>

#include "vbusd/descriptor_check.h"
#include "vbusd/kernel_stream.h"
#include "vbusd/translation.h"

namespace vbusd {

struct device_gate {
    accepted_device device;
    uint64_t refused = 0;
    bool descriptors_named = false;
};

enum class gate_verdict : uint8_t { pass, answered, answered_shown };

// answered: the reply (a stall) and any line are in out; the request goes no further. answered_shown:
// a descriptor answered from the checked ones; the device is to see the request (show_device).
gate_verdict gate_request(device_gate& g, const kernel_request& req, translation_output& out);

}  // namespace vbusd

// The session's sender of the emulated device's notices: each becomes its request on the control
// link.
#pragma once

// Installs the sender as the device's phone-notice sink (usbdev/phone_notices.h).
void install_phone_notice_sender();

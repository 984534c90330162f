#include "usbdev/phone_notices.h"

std::atomic<phone_notice_sink> g_phone_notice_sink{nullptr};

void tell_phone(phone_notice notice, const phone_notice_arg& arg)
{
    if (const phone_notice_sink sink = g_phone_notice_sink.load())
        sink(notice, arg);
}

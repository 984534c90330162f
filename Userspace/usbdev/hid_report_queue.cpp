#include "usbdev/hid_report_queue.h"

platform::CriticalSection g_hid_report_lock;
std::deque<hid_request> g_hid_report_queue;

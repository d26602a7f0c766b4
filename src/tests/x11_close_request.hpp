#pragma once
// Sends WM_PROTOCOLS/WM_DELETE_WINDOW to an X window on $DISPLAY; false when no
// display could be opened or the event not sent.
bool send_close_request(unsigned long window);

// Waiting for a socket of the cloud connections to become readable.
#pragma once

// >0 readable, 0 after wait_ms, <0 error; a negative wait_ms waits without end.
int cloud_wait_readable(int fd, int wait_ms);

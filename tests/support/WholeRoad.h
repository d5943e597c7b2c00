#pragma once
// One capture from the click to the saved file, against a scripted telnet box
// and a real FTP server on the test's own loopback address. The checks are
// GoogleTest assertions; the screen's colour depth decides the file's format.

namespace testsupport {

void DriveWholeRoad(int expectedDepth);

} // namespace testsupport

// Frames of a capture file of the test data, for tests that judge real traffic.
#pragma once

#include <pcap/pcap.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FrameBuilder.h"

namespace filtertest {

inline std::string DataFile(const std::string& name) { return std::string(PAVISE_TEST_DATA_DIR) + "/" + name; }

// Ethernet captures only: that is what the fixtures hold.
inline std::vector<Bytes> CaptureFrames(const std::string& name) {
    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(pcap_open_offline(DataFile(name).c_str(), error),
                                                           &pcap_close);
    if (!capture) throw std::runtime_error(error);
    if (pcap_datalink(capture.get()) != DLT_EN10MB) throw std::runtime_error(name + " is not an Ethernet capture");
    std::vector<Bytes> frames;
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    while (pcap_next_ex(capture.get(), &header, &data) == 1) frames.emplace_back(data, data + header->caplen);
    return frames;
}

}  // namespace filtertest

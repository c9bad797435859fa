#pragma once
// What the page clients use in the running program: the hall keys of the server configuration,
// and streams that join the venue's channels (one SipClient each), which share the program's end.
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/SipClient.h"
#include "bridge/ZAVO3Client.h"

class VenueServices : public ClientServices {
public:
    bool HasSipHost(const std::string& venue) override;
    std::unique_ptr<ClientStream> CreateStream(const std::string& name) override;
    // The program ends: every stream made here ends its exchanges by steadyMs (SipClient::Ending).
    void EndStreamsBy(std::int64_t steadyMs) { ending.EndBy(steadyMs); }

private:
    SipClient::Ending ending;
};

#pragma once
// What the page clients use in the running program: the hall keys of the server configuration,
// and streams that join the venue's channels (one SipClient each).
#include <memory>
#include <string>

#include "bridge/ZAVO3Client.h"

class VenueServices : public ClientServices {
public:
    bool HasSipHost(const std::string& venue) override;
    std::unique_ptr<ClientStream> CreateStream(const std::string& name) override;
};

/*
 * Wraps a SipClient in the ClientStream interface, one per created stream, and checks the server
 * configuration for a venue's SIP host name. Every stream gets the services' Ending, which
 * EndStreamsBy sets.
 */
#include "bridge/VenueServices.h"

#include "bridge/ServerConfig.h"

namespace {

class SipStream : public ClientStream {
public:
    explicit SipStream(const SipClient::Ending& ending) : sip(SipClient::Limits{}, ending) {}
    bool Invite(const char* venue, const char* channel, const char* identity) override {
        return sip.Invite(venue, channel, identity);
    }
    bool Bye() override { return sip.Bye(); }
    // Mute changes report success whatever the SIP client does with them.
    bool SetMute(bool mute) override {
        sip.SetMute(mute);
        return true;
    }
    bool SetMuteAll(bool mute) override {
        sip.SetMuteAll(mute);
        return true;
    }

private:
    SipClient sip;
};

}  // namespace

bool VenueServices::HasSipHost(const std::string& venue) {
    // Without a configuration instance no venue has a SIP host.
    ServerConfig* config = ServerConfig::Instance;
    return config &&
           config->GetString(ServerKeys::Hall(venue, ServerKeys::kSipHostname).c_str()).has_value();
}

std::unique_ptr<ClientStream> VenueServices::CreateStream(const std::string&) {
    return std::make_unique<SipStream>(ending);
}

package com.vela.rtc;

/**
 * What joinChannel reads: the channel, the user, the application, its token and the scheduling server. The
 * native side reads the five String fields by name, so any object with them serves as well.
 */
public final class JoinConfig {
    public String channelId;
    public String userId;
    public String appId;
    public String token;
    public String gslb;

    public JoinConfig() {}

    public JoinConfig(String channelId, String userId, String appId, String token, String gslb) {
        this.channelId = channelId;
        this.userId = userId;
        this.appId = appId;
        this.token = token;
        this.gslb = gslb;
    }
}

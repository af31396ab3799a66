package com.vela.rtc;

/** What joinChannel reads from Java: five String fields. */
public class JoinConfig {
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

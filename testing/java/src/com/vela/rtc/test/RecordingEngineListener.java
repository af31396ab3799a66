package com.vela.rtc.test;

/** Records every one of the 31 engine events the library delivers, with the exact signatures it looks up. */
public class RecordingEngineListener {
    public final EventLog log = new EventLog();

    public void onError(int error, String message) { log.add("onError", error, message); }
    public void onWarning(int warning, String message) { log.add("onWarning", warning, message); }
    public void onJoinChannelResult(int result, String channel, String userId, int elapsed) {
        log.add("onJoinChannelResult", result, channel, userId, elapsed);
    }
    public void onLeaveChannelResult(int result) { log.add("onLeaveChannelResult", result); }
    public void onChannelRemainingTimeNotify(int remainingTimeInSec) {
        log.add("onChannelRemainingTimeNotify", remainingTimeInSec);
    }
    public void onRemoteUserOnLineNotify(String uid, int elapsed) { log.add("onRemoteUserOnLineNotify", uid, elapsed); }
    public void onRemoteUserOffLineNotify(String uid, int reason) { log.add("onRemoteUserOffLineNotify", uid, reason); }
    public void onAudioPublishStateChanged(int oldState, int newState, int elapse, String channel) {
        log.add("onAudioPublishStateChanged", oldState, newState, elapse, channel);
    }
    public void onVideoPublishStateChanged(int oldState, int newState, int elapse, String channel) {
        log.add("onVideoPublishStateChanged", oldState, newState, elapse, channel);
    }
    public void onFirstAudioPacketSend(int timeCost) { log.add("onFirstAudioPacketSend", timeCost); }
    public void onFirstVideoPacketSend(int track, int timeCost) { log.add("onFirstVideoPacketSend", track, timeCost); }
    public void onConnectionStatusChanged(int status, int reason) {
        log.add("onConnectionStatusChanged", status, reason);
    }
    public void onBye(int type) { log.add("onBye", type); }
    public void onNetworkQualityChanged(String uid, int up, int down) {
        log.add("onNetworkQualityChanged", uid, up, down);
    }
    public void onRemoteTrackAvailableNotify(String uid, int audioTrack, int videoTrack) {
        log.add("onRemoteTrackAvailableNotify", uid, audioTrack, videoTrack);
    }
    public void onUserAudioMuted(String uid, boolean isMute) { log.add("onUserAudioMuted", uid, isMute); }
    public void onUserVideoMuted(String uid, boolean isMute, int track) {
        log.add("onUserVideoMuted", uid, isMute, track);
    }
    public void onFirstVideoPacketReceived(String uid, int track, int timeCost) {
        log.add("onFirstVideoPacketReceived", uid, track, timeCost);
    }
    public void onFirstVideoFrameReceived(String uid, int track, int timeCost) {
        log.add("onFirstVideoFrameReceived", uid, track, timeCost);
    }
    public void onFirstAudioPacketReceived(String uid, int timeCost) {
        log.add("onFirstAudioPacketReceived", uid, timeCost);
    }
    public void onAudioSubscribeStateChanged(String uid, int oldState, int newState, int elapse, String channel) {
        log.add("onAudioSubscribeStateChanged", uid, oldState, newState, elapse, channel);
    }
    public void onVideoSubscribeStateChanged(String uid, int oldState, int newState, int elapse, String channel) {
        log.add("onVideoSubscribeStateChanged", uid, oldState, newState, elapse, channel);
    }
    public void onScreenShareSubscribeStateChanged(String uid, int oldState, int newState, int elapse,
            String channel) {
        log.add("onScreenShareSubscribeStateChanged", uid, oldState, newState, elapse, channel);
    }
    public void onSubscribeStreamTypeChanged(String uid, int oldType, int newType, int elapse, String channel) {
        log.add("onSubscribeStreamTypeChanged", uid, oldType, newType, elapse, channel);
    }
    public void onLocalAudioStats(int a, int b, int c, int d, int e) { log.add("onLocalAudioStats", a, b, c, d, e); }
    public void onRemoteAudioStats(String uid, int a, int b, int c, int d) {
        log.add("onRemoteAudioStats", uid, a, b, c, d);
    }
    public void onLocalVideoStats(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k, int l,
            int m) {
        log.add("onLocalVideoStats", a, b, c, d, e, f, g, h, i, j, k, l, m);
    }
    public void onRemoteVideoStats(String uid, int a, int b, int c, int d, int e, int f, int g, int h) {
        log.add("onRemoteVideoStats", uid, a, b, c, d, e, f, g, h);
    }
    public void onStats(long duration, long sentBytes, long sentAudioBytes, long sentVideoBytes, int sentBitrate,
            int sentAudioBitrate, int sentVideoBitrate, int sendLossRate, long receivedBytes, int receivedPackets,
            long receivedAudioBytes, long receivedVideoBytes, int receivedBitrate, int receivedAudioBitrate,
            int receivedVideoBitrate, int receiveLossRate, long lostPackets, int lastmileDelay, int joinTimeOffset,
            int systemCpu, int appCpu) {
        log.add("onStats", duration, sentBytes, sentAudioBytes, sentVideoBytes, sentBitrate, sentAudioBitrate,
                sentVideoBitrate, sendLossRate, receivedBytes, receivedPackets, receivedAudioBytes,
                receivedVideoBytes, receivedBitrate, receivedAudioBitrate, receivedVideoBitrate, receiveLossRate,
                lostPackets, lastmileDelay, joinTimeOffset, systemCpu, appCpu);
    }
    public void onSnapshotComplete(String userId, int track, String filePath, int width, int height,
            boolean success) {
        log.add("onSnapshotComplete", userId, track, filePath, width, height, success);
    }
    public void onAudioVolumeIndication(String[] uids, int[] volumes, int[] vads, int count) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < uids.length; i++) {
            b.append(i == 0 ? "" : ",").append(uids[i]).append(':').append(volumes[i]).append(':').append(vads[i]);
        }
        log.add("onAudioVolumeIndication", b.toString(), count);
    }
}

// Intentionally empty: nothing of a socket.io client is installed or run here.
module.exports = {};

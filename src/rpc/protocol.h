#ifndef QUENDAL_RPC_PROTOCOL_H
#define QUENDAL_RPC_PROTOCOL_H

// Error codes of JSON-RPC replies. The negative codes from -1 to -36 are the
// node's own; those from -32600 to -32700 are the JSON-RPC 2.0 standard's.
enum RPCErrorCode {
    RPC_MISC_ERROR = -1,                  //!< general failure; any exception that is no error object
    RPC_TYPE_ERROR = -3,                  //!< a value has the wrong JSON type or is out of range
    RPC_WALLET_ERROR = -4,                //!< wallet failure
    RPC_INVALID_ADDRESS_OR_KEY = -5,      //!< bad address or key, unknown block or transaction
    RPC_WALLET_INSUFFICIENT_FUNDS = -6,   //!< insufficient funds
    RPC_INVALID_PARAMETER = -8,           //!< invalid parameter value
    RPC_CLIENT_NOT_CONNECTED = -9,        //!< not connected, or shutting down
    RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10, //!< still in the initial block download
    RPC_WALLET_INVALID_LABEL_NAME = -11,
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,
    RPC_WALLET_UNLOCK_NEEDED = -13,
    RPC_WALLET_PASSPHRASE_INCORRECT = -14,
    RPC_WALLET_WRONG_ENC_STATE = -15,
    RPC_WALLET_ENCRYPTION_FAILED = -16,
    RPC_WALLET_NOT_FOUND = -18,
    RPC_WALLET_NOT_SPECIFIED = -19,
    RPC_DATABASE_ERROR = -20,
    RPC_DESERIALIZATION_ERROR = -22,
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,
    RPC_CLIENT_NODE_NOT_ADDED = -24,
    RPC_VERIFY_ERROR = -25,
    RPC_VERIFY_REJECTED = -26,
    RPC_VERIFY_ALREADY_IN_UTXO_SET = -27,
    RPC_IN_WARMUP = -28,                  //!< the node is still starting; the message is the warm-up status
    RPC_CLIENT_NODE_NOT_CONNECTED = -29,
    RPC_CLIENT_INVALID_IP_OR_SUBNET = -30,
    RPC_CLIENT_P2P_DISABLED = -31,
    RPC_INVALID_DUMMY_ARGUMENT = -32,     //!< a dummy argument other than "*"
    RPC_CLIENT_MEMPOOL_DISABLED = -33,
    RPC_CLIENT_NODE_CAPACITY_REACHED = -34,
    RPC_WALLET_ALREADY_LOADED = -35,
    RPC_WALLET_ALREADY_EXISTS = -36,

    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    RPC_INVALID_PARAMS = -32602,
    RPC_INTERNAL_ERROR = -32603,
    RPC_PARSE_ERROR = -32700,             //!< also non-JSON failures inside the HTTP handler
};

#endif // QUENDAL_RPC_PROTOCOL_H

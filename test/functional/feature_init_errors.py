#!/usr/bin/env python3
"""Start-up refusals: each row ends the node with exit status 1 and a clear
line after "Error: " on stderr, before or after the sanity checks."""

import os

from test_framework.test_framework import QuendalTestFramework


class InitErrorsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        conf_dir = os.path.join(self.tmpdir, "conf_is_a_directory")
        os.mkdir(conf_dir)
        missing_dir = os.path.join(self.tmpdir, "missing")

        def conf_lines(*lines):
            return lambda node: node.write_config(list(lines))

        # (arguments, text expected after "Error: ", set-up before the start)
        rows = [
            (["-foo"], "Error parsing command line arguments: Invalid parameter -foo", None),
            (["foo"], "Command line contains unexpected token 'foo', see quendald -h for a list of options.", None),
            (["-ipcbind=unix"], "Error parsing command line arguments: Invalid parameter -ipcbind=unix", None),
            (["-daemon"], "-daemon is not supported on this operating system", None),
            (["-daemonwait"], "-daemon is not supported on this operating system", None),
            (["-testnet4"], "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                            "Can use at most one.", None),
            ([], "Error reading configuration file: parse error on line ", conf_lines("this line has no equals sign")),
            ([f"-conf={conf_dir}"], f'Error reading configuration file: Config file "{conf_dir}" is a directory.', None),
            ([f"-datadir={missing_dir}"], f'Specified data directory "{missing_dir}" does not exist.', None),
            # A network-only option in the top section only.
            ([], "Config setting for -rpcport only applied on regtest network when in [regtest] section.",
             lambda node: self.write_top_section_option(node)),
            ([], "Settings file could not be read", self.write_bad_settings),
            ([f"-pid={missing_dir}/sub/quendald.pid"], "Unable to create the PID file", None),
            (["-asmap=absent.map"], f'Could not find asmap file "{os.path.join(node.chaindir, "absent.map")}"', None),
        ]
        if os.geteuid() != 0:  # root reads files whatever their mode
            unreadable = os.path.join(self.tmpdir, "unreadable.conf")
            with open(unreadable, "w", encoding="utf8") as f:
                f.write("regtest=1\n")
            os.chmod(unreadable, 0)
            rows.append(([f"-conf={unreadable}"],
                         f'Error reading configuration file: specified config file "{unreadable}" could not be opened.',
                         None))
        for args, message, prepare in rows:
            self.log(f"refusal: {args} -> {message!r}")
            if prepare:
                prepare(node)
            node.assert_start_raises_init_error(args, message)
            node.write_config([])
            settings = os.path.join(node.chaindir, "settings.json")
            if os.path.exists(settings):
                os.remove(settings)

        # After every refusal the node still starts on its directory.
        node.start_and_wait()

    @staticmethod
    def write_top_section_option(node):
        node.write_config([])
        with open(node.config_path, encoding="utf8") as f:
            text = f.read()
        with open(node.config_path, "w", encoding="utf8") as f:
            f.write(f"rpcport={node.rpc_port}\n" + text.replace(f"rpcport={node.rpc_port}\n", ""))

    @staticmethod
    def write_bad_settings(node):
        os.makedirs(node.chaindir, exist_ok=True)
        with open(os.path.join(node.chaindir, "settings.json"), "w", encoding="utf8") as f:
            f.write("{ not json")


if __name__ == "__main__":
    InitErrorsTest().main()

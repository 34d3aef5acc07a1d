"""The bundled example: shows what the toolkit can do today."""

from qelv.api.qelv_log import qelvLog, set_log_level_and_file_path


def main():
    set_log_level_and_file_path(True, None)
    qelvLog.i("QELV demo: the logger is up")
    qelvLog.p("QELV demo finished")


if __name__ == "__main__":
    main()

"""Creation and release of module objects."""
import os
import sys
import threading

import velto_ryn


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_client_release_gives_back_the_type_reference_and_the_runtime_threads():
    cls = velto_ryn.VeltoRynClient
    client = velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw")  # builds curl's globals once
    del client
    refs, threads = sys.getrefcount(cls), thread_count()
    clients = [velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw") for _ in range(3)]
    assert sys.getrefcount(cls) == refs + 3
    assert thread_count() > threads
    del clients
    assert sys.getrefcount(cls) == refs
    assert thread_count() == threads


def test_client_can_be_released_on_another_thread():
    client = velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw")
    holder = [client]
    del client
    worker = threading.Thread(target=holder.clear)
    worker.start()
    worker.join()
    assert holder == []

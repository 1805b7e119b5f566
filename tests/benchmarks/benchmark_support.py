"""Paths the benchmark tests share."""

BASE = "/model-micro-services/v2/benchmarks"
DATASETS = "/data-micro-services/v2/datasets"
MARKER = ".velto-cache-complete"

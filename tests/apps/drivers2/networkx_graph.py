# NetworkX: algorithms, pagerank (through SciPy), GraphML through XML.
import io

import networkx as nx

graph = nx.Graph()
graph.add_weighted_edges_from([(1, 2, 1.0), (2, 3, 2.0), (1, 3, 5.0), (3, 4, 1.0), (5, 6, 1.0)])
print(nx.shortest_path(graph, 1, 4, weight="weight"))
print(sorted(sorted(c) for c in nx.connected_components(graph)))
ranks = nx.pagerank(nx.DiGraph([(1, 2), (2, 3), (3, 1), (3, 4)]))
print({k: round(v, 4) for k, v in sorted(ranks.items())})
buffer = io.BytesIO()
nx.write_graphml(graph, buffer)
buffer.seek(0)
print(sorted(nx.read_graphml(buffer).edges()))
print(nx.is_isomorphic(nx.cycle_graph(5), nx.cycle_graph(5)), nx.__version__)
